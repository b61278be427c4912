// Folder sync as a user drives it, for a program started with startDirect (direct.mjs): the vault
// opened from its folder on the setup screen (the folder dialog answered by the test switch), the
// unlock, and the sync bar's buttons pressed with real clicks through the X server. Shared by the
// whole-program test and the sync benchmark.
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';

import { programWindow } from './harness.mjs';
import { untilShown } from './pointer.mjs';

const run = promisify(execFile);

export const BAR = '[data-testid="sync-bar"]';
export const SYNC_BUTTON = `${BAR} [role="button"][aria-label="Sync"]`;

/** The bar's text after a successful run. */
export const updatedText = (n) => `Updated just now, ${n === 0 ? 'nothing changed' : n === 1 ? '1 item changed' : `${n} items changed`}.`;

const focusedOn = (label) => `return document.activeElement?.getAttribute("aria-label") === ${JSON.stringify(label)};`;

/** A real click in the middle of the element, once it is there and enabled. */
export async function click(page, selector) {
  await untilShown(page);
  const box = await page.waitFor(
    `const e = document.querySelector(${JSON.stringify(selector)}); if (!e || e.getAttribute('aria-disabled') === 'true') return null; const r = e.getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2, window.outerHeight - window.innerHeight];`,
    `${selector} to click`,
  );
  const { stdout: geometry } = await run('xdotool', ['getwindowgeometry', await programWindow(page.app)]);
  const [, x, y] = /Position: (\d+),(\d+)/.exec(geometry).map(Number);
  // Without --sync: a pointer already in place (Sync pressed twice) would make it wait for a move that never comes.
  await run('xdotool', ['mousemove', String(Math.round(x + box[0])), String(Math.round(y + box[2] + box[1])), 'click', '1']);
}

/** Waits until the bar shows the text and no run is going on. */
export async function waitForBar(page, text, timeoutMs = 60000) {
  await page.waitFor(
    `const bar = document.querySelector('${BAR}'); return !!bar && bar.innerText.includes(${JSON.stringify(text)}) && !bar.innerText.includes('Syncing…');`,
    text,
    timeoutMs,
  );
}

export async function syncNow(page, text) {
  await click(page, SYNC_BUTTON);
  await waitForBar(page, text);
}

/**
 * On the setup screen: opens the vault from the folder the dialog answers with its master password;
 * ends in the open vault, whose sync bar starts the first run (the password is not asked again).
 */
export async function openFromFolder(page, password, { onTyped = async () => {} } = {}) {
  await page.waitFor('return !!document.querySelector(\'[role="button"][aria-label="Open from your sync folder"]\');', 'the setup screen', 20000);
  await click(page, '[role="button"][aria-label="Open from your sync folder"]');
  await page.waitFor(focusedOn('Master password'), 'the master password field', 45000);
  await page.type(password);
  await onTyped();
  await page.key('Return');
  await page.waitFor(`return !!document.querySelector('${BAR}');`, 'the open vault', 30000);
}

/** On the unlock screen: types the password; ends when the vault browser shows its sync bar. */
export async function unlock(page, password) {
  await page.waitFor(focusedOn('Master password'), 'the focused password field', 30000);
  await page.type(password);
  await page.key('Return');
  await page.waitFor(`return !!document.querySelector('${BAR}');`, 'the open vault', 30000);
}

/** Locks with Ctrl+L; ends on the unlock screen. */
export async function lock(page) {
  await page.key('ctrl+l');
  await page.waitFor(focusedOn('Master password'), 'the lock screen', 30000);
}
