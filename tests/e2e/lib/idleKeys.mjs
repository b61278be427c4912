// Keys typed into a field of the open vault at a slow pace, with "Lock after no use" at 1 minute:
// every key is use, so the vault stays open for as long as the typing goes on.
import assert from 'node:assert/strict';

import { freshHome, sleep } from './harness.mjs';
import { ask, startUnlocked } from './importSheet.mjs';

const LOCK_BUTTON = '[role="button"][aria-label^="Lock"]';
const PACE_MS = 8000;
const TYPING_MS = 90000;

// The page answers through the tagged questions of importSheet.mjs from the start on; a test that
// uses these goes on asking with `ask` and `askUntil` too.

/** The program with one vault and the shortest auto-lock time, unlocked by real key presses. */
export async function unlockedWithShortestLock(t) {
  const home = freshHome(t);
  const seeded = JSON.parse(home.env.BRYNDLEMAR_TEST_LOCAL_STORAGE ?? '{}');
  home.env.BRYNDLEMAR_TEST_LOCAL_STORAGE = JSON.stringify({ ...seeded, auto_lock_timeout_ms: '60000' });
  const page = await startUnlocked(t, home);
  // Gone with the page that a lock replaces.
  await ask(page, 'window.__unlocked = true; return 1;');
  return page;
}

/**
 * From now on, one letter every 8 s into the field that has the focus (matched by `field`) for
 * 90 s; fails as soon as the vault has locked. The field must hold every letter at the end.
 */
export async function typeSlowlyInto(page, field) {
  const open = `!!window.__unlocked && !!document.querySelector('${LOCK_BUTTON}')`;
  const start = Date.now();
  let typed = '';
  for (let n = 1; n * PACE_MS < TYPING_MS; n++) {
    await sleep(start + n * PACE_MS - Date.now());
    const state = await ask(page, `return { open: ${open}, focused: document.activeElement?.matches(${JSON.stringify(field)}) === true };`);
    assert.deepEqual(state, { open: true, focused: true }, `${Math.round((Date.now() - start) / 1000)} s after the vault opened`);
    const letter = String.fromCharCode(97 + (n % 26));
    await page.type(letter);
    typed += letter;
  }
  await sleep(start + TYPING_MS - Date.now());
  const end = await ask(page, `return { open: ${open}, value: document.querySelector(${JSON.stringify(field)})?.value ?? null };`);
  assert.deepEqual(end, { open: true, value: typed }, `${TYPING_MS / 1000} s of typing, a key every ${PACE_MS / 1000} s`);
}
