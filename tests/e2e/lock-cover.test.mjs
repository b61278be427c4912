// Nothing of an open vault stays on screen at a lock, and the window never flashes white: the host
// covers the page in the page's own colour the moment a lock comes and lifts the cover only once the
// fresh page has drawn; from start-up on the window shows that colour. Read frame by frame from the
// X server, in the light and the dark scheme, with real key presses and clicks.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { promisify } from 'node:util';

import { expectNoExtraContentProcess, startDirect } from './lib/direct.mjs';
import { clickOn, inkStillShown, lightShare, nowUs, recordFrames, startFrames, waitForPageShown, windowPlace } from './lib/frames.mjs';
import { freshHome, paths, sleep, waitUntil } from './lib/harness.mjs';
import { writeBackup } from './lib/phoneBackups.mjs';
import { ui } from './lib/restoreUi.mjs';

const run = promisify(execFile);
const SECRET = 'p@ss wörd 1';
const LOADED = 'return !!document.querySelector("[data-desktop-list] [role=list]") && !document.querySelector("[data-desktop-list] [aria-label=Loading]");';
const UNLOCK_SCREEN = `return !window.__unlocked && document.activeElement?.getAttribute('aria-label') === 'Master password';`;
// The text node of the revealed secret, and the element around it.
const SECRET_TEXT = `const walk = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node = walk.nextNode(); node; node = walk.nextNode()) if (node.textContent === ${JSON.stringify(SECRET)}) return node;
  return null;`;
// A frame the user would call white: most of the window near white.
const WHITE = 0.25;
// The time the program has, after the lock key went to the X server, to cover what it showed.
const GRACE_US = 150_000;
// Frames recorded once the fresh page shows.
const FRAMES_AFTER = 10;

async function screenshot(name) {
  mkdirSync(paths.output, { recursive: true });
  await run('import', ['-window', 'root', join(paths.output, `${name}.png`)]);
}

// A frame in a few words, for a failure: when, and the colours of the menu bar, the page and a corner.
function describe({ us, areas }, index = 0) {
  const { rgb, columns, rows } = areas[index];
  const at = (column, row) => [...rgb.subarray(3 * (row * columns + column), 3 * (row * columns + column) + 3)].join(',');
  return `${us}: ${at(5, 1)} ${at(20, 20)} ${at(columns - 1, rows - 1)}`;
}

const frame = (page) => page.eval('await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))); return 1;');

test('a lock hides a revealed password at once and shows no white frame, in the light and the dark scheme', async (t) => {
  const home = freshHome(t);
  mkdirSync(join(home.home, 'Downloads'), { recursive: true });
  const backup = writeBackup(join(home.home, 'Downloads'), 'family.bryndlemar', { version: 4, seed: 7 });
  const page = ui(await startDirect(t, { home, env: { BRYNDLEMAR_TEST_DIALOG_ANSWER: backup.file } }));
  await page.until('return document.body.innerText.includes("Bryndlemar on this computer");', 'the setup screen');
  await page.press('Restore from your phone backup');
  await page.until(`return document.activeElement?.getAttribute('aria-label') === 'Backup passphrase';`, 'the passphrase field');
  await page.typeKeys(backup.passphrase);
  await page.key('Return');
  await page.until('return !!document.querySelector(\'input[aria-label="Master password"]\');', 'the unlock screen', 60000);

  for (const scheme of ['light', 'dark']) {
    await page.eval(`localStorage.setItem('bryndlemar_desktop_appearance', '${scheme}'); window.__unlocked = true; setTimeout(() => location.reload(), 20); return 1;`);
    await page.until(UNLOCK_SCREEN, `the unlock screen in the ${scheme} scheme`, 20000);
    await page.unlock(backup.expected.masterPassword);
    await page.until(LOADED, 'the vault', 20000);
    await page.eval('window.__unlocked = true; return 1;');

    // The user shows the password of the first item, with a real click.
    await page.until('return !!document.querySelector(\'[role=button][aria-label="Show"]\');', 'the first item\'s password');
    await clickOn(page.page, 'return document.querySelector(\'[role=button][aria-label="Show"]\');');
    await page.until(`return !!(() => { ${SECRET_TEXT} })();`, 'the revealed password');
    await frame(page);
    const place = await windowPlace(page.page);
    const box = await page.eval(`const range = document.createRange(); range.selectNodeContents((() => { ${SECRET_TEXT} })());
      const r = range.getBoundingClientRect(); return { x: r.x, y: r.y, width: r.width, height: r.height };`);
    const areas = [
      { x: place.pageX + box.x - 2, y: place.pageY + box.y - 2, width: box.width + 4, height: box.height + 4, step: 1 },
      { x: place.x, y: place.y, width: place.width, height: place.height, step: 8 },
    ];
    await screenshot(`lock-cover-revealed-${scheme}`);
    const [revealed] = (await recordFrames(50, areas)).map((f) => f.areas[0]);

    // Ctrl+L while the frames are being recorded, until the unlock screen has come out from under the cover.
    const recording = startFrames(areas);
    await sleep(300);
    await page.page.focus();
    await run('xdotool', ['key', '--clearmodifiers', 'ctrl+l']);
    const keyAt = nowUs();
    await page.until(UNLOCK_SCREEN, 'the unlock screen after the lock', 20000);
    await waitForPageShown(page.page);
    // And on for a few frames after the fresh page came out from under the cover (and after the
    // grace), however soon that was: what shows then counts too.
    const frames = await recording.stop({ frames: FRAMES_AFTER, afterUs: Math.max(nowUs(), keyAt + GRACE_US) });
    await expectNoExtraContentProcess(page.page);

    const before = frames.filter((f) => f.us < keyAt - 50_000);
    const after = frames.filter((f) => f.us > keyAt + GRACE_US);
    t.diagnostic(`${scheme}: frames before the key ${before.length}, after its grace ${after.length}`);
    assert.ok(before.length > 0 && after.length >= FRAMES_AFTER, `frames before ${before.length}, after ${after.length}`);
    assert.ok(before.every((f) => inkStillShown(revealed, f.areas[0]) > 0.9), 'the recording sees the password until the key');
    const leaks = after.filter((f) => inkStillShown(revealed, f.areas[0]) > 0.1).map((f) => `${Math.round((f.us - keyAt) / 1000)} ms`);
    assert.deepEqual(leaks, [], `the password shows ${leaks.join(', ')} after the key`);
    if (scheme === 'dark') {
      const white = frames.filter((f) => lightShare(f.areas[1]) > WHITE).map((f) => describe(f, 1));
      assert.deepEqual(white, [], 'no white frame');
    }

    await screenshot(`lock-cover-locked-${scheme}`);
  }
});

// Starts the program with the frames of its window recorded until its page has come out from under
// the cover; gives the program and the frames.
async function startRecorded(t, home, env = {}) {
  const recording = startFrames([{ x: 0, y: 0, width: 1200, height: 800, step: 8 }]);
  await sleep(100);
  const page = await startDirect(t, { home, env });
  await page.waitFor('return !!document.querySelector(\'[data-testid="desktop-screen"]\');', 'the page');
  await waitForPageShown(page);
  return { page, frames: await recording.stop() };
}

async function quit(page) {
  page.send('menu quit');
  await page.app.exit;
}

test('start-up shows the page\'s colour from the first frame: the desktop\'s dark scheme, then the dark appearance chosen in the app', async (t) => {
  const home = freshHome(t);

  // Before the page has ever said its colour: the scheme of the desktop, as the page follows it.
  const first = await startRecorded(t, home, { GTK_THEME: 'Adwaita:dark' });
  assert.deepEqual(first.frames.filter((f) => lightShare(f.areas[0]) > WHITE).map((f) => describe(f)), [], 'no white frame');
  await screenshot('startup-dark-desktop');
  await quit(first.page);

  // A light desktop, where the user chose the dark appearance: from then on the window starts in it.
  rmSync(join(home.dataDir, 'window-background'));
  const choosing = await startDirect(t, { home });
  await choosing.waitFor('return !!document.querySelector(\'[data-testid="desktop-screen"]\');', 'the page');
  await choosing.eval("localStorage.setItem('bryndlemar_desktop_appearance', 'dark'); window.__before = true; setTimeout(() => location.reload(), 20); return 1;");
  await choosing.waitFor('return !window.__before && document.querySelector(\'meta[name="theme-color"]\')?.content === "#0F1420";', 'the dark page');
  await waitUntil(() => existsSync(join(home.dataDir, 'window-background')) && readFileSync(join(home.dataDir, 'window-background'), 'utf8') === '#0f1420\n', { what: 'the host to keep the colour' });
  await quit(choosing);

  const again = await startRecorded(t, home);
  assert.deepEqual(again.frames.filter((f) => lightShare(f.areas[0]) > WHITE).map((f) => describe(f)), [], 'no light frame');
  await screenshot('startup-dark-chosen');
});
