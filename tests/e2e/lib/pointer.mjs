// Real clicks and screenshots of the whole screen, as a user's pointer and eyes meet the window.
import { execFile } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { promisify } from 'node:util';

import { paths, programWindow } from './harness.mjs';

const run = promisify(execFile);

/**
 * Waits until the page is on screen: the host covers the view from a lock or start until the page
 * has set its theme colour and drawn, and a click before then lands on the cover.
 */
export async function untilShown(page) {
  await page.waitFor('return !!document.querySelector(\'meta[name="theme-color"]\')?.content;', 'the page to come out from under the cover', 30000);
  await page.eval('await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))); return 1;');
  await new Promise((resolve) => setTimeout(resolve, 200));
}

/**
 * Clicks with the mouse on the middle of the element that the function body returns (it runs in the
 * page). The element must be shown; the click lands where the user would click.
 */
export async function clickOn(page, findBody, what = 'the element') {
  await untilShown(page);
  const [x, y] = await screenPoint(page, findBody, what);
  await run('xdotool', ['mousemove', '--sync', String(x), String(y), 'click', '1']);
}

/**
 * The point on the screen of the middle of the element that the function body returns (it runs in
 * the page), once the element is laid out.
 */
export async function screenPoint(page, findBody, what = 'the element') {
  const box = await page.waitFor(
    `const e = (() => { ${findBody} })(); if (!e) return null; const r = e.getBoundingClientRect();` +
      ' return r.width > 0 && r.height > 0 ? [r.x + r.width / 2, r.y + r.height / 2, window.outerHeight - window.innerHeight] : null;',
    what,
  );
  const { stdout: geometry } = await run('xdotool', ['getwindowgeometry', await programWindow(page.app)]);
  const [, x, y] = /Position: (\d+),(\d+)/.exec(geometry).map(Number);
  return [Math.round(x + box[0]), Math.round(y + box[2] + box[1])];
}

/** Clicks the button with this accessible name (the last one, which is the topmost sheet's). */
export function clickButton(page, label) {
  return clickOn(
    page,
    `return [...document.querySelectorAll('[role=button]')].filter((b) => b.getAttribute('aria-label') === ${JSON.stringify(label)} && b.getAttribute('aria-disabled') !== 'true').pop();`,
    `the button ${label}`,
  );
}

/** The whole screen after the page has painted; gives the file. */
export async function screenShot(page, name) {
  await page.eval('await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))); return 1;');
  mkdirSync(paths.output, { recursive: true });
  const file = join(paths.output, `${name}.png`);
  await run('import', ['-window', 'root', file]);
  return file;
}

/** The texts of the QR codes in a picture, read by zbarimg (zbar-tools). */
export async function qrCodes(file) {
  try {
    const { stdout } = await run('zbarimg', ['--raw', '-q', file]);
    return stdout.split('\n').filter(Boolean);
  } catch {
    return [];
  }
}
