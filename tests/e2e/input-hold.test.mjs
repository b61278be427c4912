// The program holds keys typed while a page is replaced until the new page says it takes them; a page
// that never does must not keep them for good. A reload stopped before it commits gives the keys back
// to the page that stays, and a page that never says it takes input gets them after the program's
// bound. Real keys, without WebDriver.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { promisify } from 'node:util';

import { caller, FIRST_FRAMES, firstFrames, startDirect } from './lib/direct.mjs';
import { allowFor, freshHome, paths, programWindow, sleep, waitUntil } from './lib/harness.mjs';
import { PAGE_TAKES_INPUT } from './lib/inputContract.mjs';
import { writeVaults } from './lib/vault.mjs';

const run = promisify(execFile);
const VAULT = { name: 'Hold vault', password: 'hold password' };
const FIELD = 'input[aria-label="Master password"]';
const fieldValue = `return document.querySelector('${FIELD}')?.value ?? null;`;
const fieldHolds = (text) => `return document.querySelector('${FIELD}')?.value === ${JSON.stringify(text)};`;
// The program's bound on holding input, counted from the hold or a commit.
const HOLD_BOUND_MS = 30000;
// How soon after a stop the keys reach the page that stays: they came within 0.6 s on a quiet machine
// and within 1.9 s with four of these files running beside other builds on eight cores (a load of 46).
// A busy machine gets more, but never so much that the bound could have let them go instead.
const STOP_GIVES_BACK_MS = Math.min(allowFor(10000), HOLD_BOUND_MS / 2);

// The program with a vault in its copy, showing its unlock screen with the field focused.
async function unlockScreen(t, { home = freshHome(t), env = {} } = {}) {
  const page = await startDirect(t, { home, env: { ...FIRST_FRAMES, ...env } });
  await page.waitFor('return !!document.querySelector(\'[data-testid="desktop-screen"]\');', 'the page', allowFor(30000));
  await writeVaults(caller(page), [VAULT]);
  await reloaded(page);
  return page;
}

// Loads the page again and waits for the fresh page's first frame and its focused field.
async function reloaded(page) {
  const seen = firstFrames(page).length;
  await page.eval('setTimeout(() => location.reload(), 50); return 1;');
  await waitUntil(() => firstFrames(page).length > seen, { timeoutMs: 30000, what: "the reloaded page's first frame", intervalMs: 20 });
  await page.waitFor(`return document.activeElement === document.querySelector('${FIELD}');`, 'the focused field', allowFor(30000));
}

// Waits for the field to hold `text` until `deadline` (of performance.now()) and no longer, however
// busy the machine: waitFor stretches its time with the machine's pace, past the bound if need be.
async function fieldHoldsBy(page, text, deadline, what) {
  let holds = false;
  while (!holds && performance.now() < deadline) {
    holds = await page.eval(fieldHolds(text), { timeoutMs: 2000 }).catch(() => false);
    if (!holds) await sleep(20);
  }
  // An answer later than the deadline could tell of keys that the bound let go.
  assert.ok(holds && performance.now() <= deadline, `${what}: not there in time; the field holds ${JSON.stringify(await page.eval(fieldValue))}`);
}

async function screenshot(name) {
  mkdirSync(paths.output, { recursive: true });
  const file = join(paths.output, `${name}.png`);
  await run('import', ['-window', 'root', file]);
  return file;
}

test('keys typed after a reload that was stopped before it committed reach the page that stays, and never a later page', async (t) => {
  const page = await unlockScreen(t);
  // The stop gives input back only to a page that has said it takes it.
  await page.waitFor(`return ${PAGE_TAKES_INPUT};`, 'the page to take input');
  const document = await page.eval('return performance.timeOrigin;');
  // A load that starts and never commits. Its hold begins after this moment, so keys that only the
  // bound lets go come later than the deadline.
  const stopped = performance.now();
  const deadline = stopped + STOP_GIVES_BACK_MS;
  await page.eval('location.reload(); setTimeout(() => window.stop(), 1); return 1;');
  await page.type('abc');
  await fieldHoldsBy(page, 'abc', deadline, 'the keys in the field');
  t.diagnostic(`the keys were in the field ${Math.round(performance.now() - stopped)} ms after the stop (${STOP_GIVES_BACK_MS} ms allowed)`);
  assert.equal(await page.eval('return performance.timeOrigin;'), document, 'the stop left the page as it was');
  await page.type('de');
  await fieldHoldsBy(page, 'abcde', deadline, 'the later keys in the field');

  // The next page starts with an empty field: nothing typed into the one before surfaces in it.
  await reloaded(page);
  assert.equal(await page.eval(fieldValue), '');
  await page.type('f');
  await page.waitFor(fieldHolds('f'), 'a key of the new page');
});

test('a start page that never says it takes input gets the keys typed into it after the bound', async (t) => {
  const home = freshHome(t);
  const first = await unlockScreen(t, { home });
  first.app.child.kill('SIGKILL');
  await first.app.exit;

  const page = await startDirect(t, { home, env: { ...FIRST_FRAMES, BRYNDLEMAR_TEST_PAGE_NEVER_TAKES_INPUT: '1' } });
  await page.waitFor(`return document.activeElement === document.querySelector('${FIELD}');`, 'the focused field', allowFor(30000));
  assert.equal(await page.eval(`return ${PAGE_TAKES_INPUT};`), false, 'the page never said so');
  await run('xdotool', ['windowfocus', '--sync', await programWindow(page.app)]);
  await run('xdotool', ['type', '--delay', '20', VAULT.password]);
  await run('xdotool', ['key', 'Return']);
  await page.waitFor(
    'return !!document.querySelector(\'[data-desktop-screen="browser"]\');',
    'the vault open with the password typed into the page that never took input',
    HOLD_BOUND_MS + 30000,
  );
  assert.equal(await page.eval("return localStorage.getItem('bryndlemar_lockout_state');"), null, 'no wrong try counted');
  t.diagnostic(`screenshot: ${await screenshot('input-hold-never-takes-input')}`);
});
