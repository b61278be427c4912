// The two looks and the two window sizes a screen is photographed at: the look chosen before the
// program starts, as a user's stored choice, and the window resized as a user would drag it.
import { execFile } from 'node:child_process';
import { mkdirSync, mkdtempSync, readdirSync, rmSync, symlinkSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';

import { paths, programWindow } from './harness.mjs';

const run = promisify(execFile);

export const LOOKS = ['light', 'dark'];
export const SIZES = [
  [1280, 800],
  [720, 500],
];

/** Local storage for a program that starts in this look, the update question answered "No". */
export function lookEnv(look) {
  return { BRYNDLEMAR_TEST_LOCAL_STORAGE: JSON.stringify({ desktop_update_checks: 'off', bryndlemar_desktop_appearance: look }) };
}

export async function resize(page, [width, height]) {
  await run('xdotool', ['windowsize', '--sync', await programWindow(page.app), String(width), String(height)]);
  await page.waitFor(`return window.innerWidth === ${width};`, `the page at ${width} wide`);
  await page.eval('await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))); return 1;');
}

/**
 * The window at each size, ending at the first; gives the files, named <name>-<look>-<w>x<h>.png.
 * `check` runs in the page at each size, for what must hold at both. An open menu is a window of
 * its own: `wholeScreen` takes the screen rather than the main window.
 */
export async function shotsAtSizes(page, name, look, check = async () => {}, { wholeScreen = false } = {}) {
  mkdirSync(paths.output, { recursive: true });
  const files = [];
  for (const size of SIZES) {
    await resize(page, size);
    await check(size);
    const file = join(paths.output, `${name}-${look}-${size[0]}x${size[1]}.png`);
    await run('import', ['-window', wholeScreen ? 'root' : await programWindow(page.app), file]);
    files.push(file);
  }
  await resize(page, SIZES[0]);
  return files;
}

/**
 * XDG_DATA_DIRS naming the system's data without its applications: no browser is found, so none
 * is started, whatever this machine has installed. Removed with the test.
 */
export function noBrowserDataDirs(t) {
  const dir = mkdtempSync(join(tmpdir(), 'bd-e2e-share-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  for (const name of readdirSync('/usr/share')) {
    if (name !== 'applications') symlinkSync(join('/usr/share', name), join(dir, name));
  }
  return { XDG_DATA_DIRS: dir };
}
