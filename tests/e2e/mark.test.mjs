// One mark everywhere: the window's icon at every size is the gold shield with its "B" that the page
// shows beside the vault, on the brand's navy, and the page's own site icon is the window's.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { promisify } from 'node:util';

import { startDirect } from './lib/direct.mjs';
import { freshHome, paths } from './lib/harness.mjs';
import { LOOKS, lookEnv, shotsAtSizes } from './lib/looks.mjs';

const run = promisify(execFile);
const NAVY = [0x1b, 0x2a, 0x4a];
const GOLD = [0xd4, 0xa3, 0x5a];

async function windowIcon(size, file) {
  await run(paths.xwin, ['icon', 'Bryndlemar', String(size), file]);
  return readFileSync(file);
}

const pixel = (rgba, size, x, y) => [...rgba.subarray((y * size + x) * 4, (y * size + x) * 4 + 3)];

for (const look of LOOKS) {
  test(`the window's icon is the page's mark, at every size (${look})`, async (t) => {
    const page = await startDirect(t, { home: freshHome(t), env: lookEnv(look) });
    await page.waitFor('return document.body.innerText.includes("Bryndlemar on this computer");', 'the setup screen', 20000);
    mkdirSync(paths.output, { recursive: true });

    for (const size of [16, 24, 32, 48, 64, 128, 256]) {
      const rgba = await windowIcon(size, join(paths.output, `mark-${size}.rgba`));
      assert.equal(rgba.length, size * size * 4);
      assert.deepEqual(pixel(rgba, size, 0, 0), NAVY, `${size}: the corner is the navy ground`);
      // The shield's edge and its letter in gold: a good part of the icon, and none of it teal.
      let gold = 0;
      for (let y = 0; y < size; y++) {
        for (let x = 0; x < size; x++) {
          const [r, g, b] = pixel(rgba, size, x, y);
          if (Math.abs(r - GOLD[0]) <= 40 && Math.abs(g - GOLD[1]) <= 40 && Math.abs(b - GOLD[2]) <= 40) gold++;
          assert.ok(!(g > r + 20 && b > r + 20), `${size}: no teal at ${x},${y}`);
        }
      }
      assert.ok(gold >= size * size * 0.04, `${size}: ${gold} gold pixels`);
    }
    await run('convert', ['-size', '256x256', '-depth', '8', `rgba:${join(paths.output, 'mark-256.rgba')}`, join(paths.output, 'mark-window-256.png')]);

    // The page's site icon is the window's 32-pixel icon, pixel for pixel.
    const ico = await page.eval('const r = await fetch("/favicon.ico"); return [...new Uint8Array(await r.arrayBuffer())];');
    const icoFile = join(paths.output, 'mark-favicon.ico');
    writeFileSync(icoFile, Buffer.from(ico));
    const { stdout: favicon } = await run('convert', [icoFile, '-depth', '8', 'rgba:-'], { encoding: 'buffer' });
    assert.ok(Buffer.compare(favicon, await windowIcon(32, join(paths.output, 'mark-32.rgba'))) === 0, 'the site icon is the window icon');

    await shotsAtSizes(page, 'mark-setup', look);
  });
}
