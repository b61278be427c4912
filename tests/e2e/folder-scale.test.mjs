// e2e: alone
// A device folder of 50,000 empty entries, as a broken or hostile writer leaves them, in the folder
// an opened vault follows: a Sync over it keeps the window answering and its memory in bounds,
// counts every entry as still to come, and so does one once they hold bytes that are no journals;
// a lock in the middle of a run comes at once.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { closeSync, mkdirSync, mkdtempSync, openSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import { promisify } from 'node:util';

import { startDirect } from './lib/direct.mjs';
import { click, openFromFolder, SYNC_BUTTON, unlock, updatedText, waitForBar } from './lib/folderSyncUi.mjs';
import { freshHome, paths, waitUntil } from './lib/harness.mjs';
import { processStat, settledProgramResident, watchAnswers } from './lib/steadiness.mjs';

const run = promisify(execFile);
const require = createRequire(import.meta.url);
const sync = require('./lib/syncFolder.cjs');

const PASSWORD = 'correct horse battery staple';
const ENTRIES = 50_000;
const MiB = 1048576;
// The page's and the host's answers during a run, and the lock screen after Ctrl+L during one:
// within a second, as on a quiet machine, or, where this machine is slower, within twice a lock
// with nothing running (the fresh page's load and first frame, under half a second on a quiet
// machine), measured in the same test. A busy machine slows the page's work on the folder, which
// an answer waits behind, as it slows that load; the answers at rest are mere waits to be
// scheduled, which a busy machine stretches far less.
const BOUND_MS = 1000;
const REST_LOCK_TIMES = 2;
const REST_LOCKS = 3;
const LOCK_SCREEN = 'return document.activeElement?.getAttribute("aria-label") === "Master password";';
const stillComing = (n) => ` ${n} items are still downloading and will come with the next Sync.`;
// Notes in the page when the bar's next run begins and ends, so that a run whose outcome reads as
// the last one's is still waited for.
const armRunWatch = `
  window.__runEnded = false;
  let began = false;
  const watch = new MutationObserver(() => {
    const syncing = (document.querySelector('[data-testid="sync-bar"]')?.innerText ?? '').includes('Syncing…');
    if (syncing) began = true;
    else if (began) { window.__runEnded = true; watch.disconnect(); }
  });
  watch.observe(document.body, { subtree: true, childList: true, characterData: true });
  return 1;`;

// The program starts the content process of the page after the next lock a while after each page
// has loaded; the page's own is the other. An ended process the program has not yet reaped does
// not count.
const nextPageReady = (page) =>
  waitUntil(async () => (await page.contentProcesses()).filter((pid) => !['Z', 'X', undefined].includes(processStat(pid)?.[0])).length === 2, {
    timeoutMs: 30000,
    what: 'the content process for the next page',
  });

// Ctrl+L, timed from just before the key is sent to the window's first frame that shows the fresh
// page's lock screen with the cover down, as the program's test build reports each page's first
// frame. The lock comes once the next page's content process is waiting, as in use.
async function timedLock(page) {
  await nextPageReady(page);
  await page.focus();
  const pressed = process.hrtime.bigint() / 1000n;
  await run('xdotool', ['key', '--clearmodifiers', 'ctrl+l']);
  const shown = await waitUntil(
    () => {
      const frames = [...page.app.output().stdout.matchAll(/^first-frame (\d+)$/gm)].map((frame) => BigInt(frame[1]));
      return frames.find((frame) => frame > pressed) ?? null;
    },
    { what: 'the lock screen', timeoutMs: 30000, intervalMs: 5 },
  );
  return Number(shown - pressed) / 1000;
}

async function screenshot(name) {
  mkdirSync(paths.output, { recursive: true });
  await run('import', ['-window', 'root', join(paths.output, `${name}.png`)]);
}

test('a Sync over 50,000 empty entries, and over them filled with what is no journal, answers throughout, stays in memory bounds, counts them as to come and locks at once', async (t) => {
  const scratch = mkdtempSync(join(tmpdir(), 'bd-e2e-scale-'));
  t.after(() => rmSync(scratch, { recursive: true, force: true }));
  const folder = { dir: join(scratch, 'Cloud'), state: join(scratch, 'phone.json') };
  const first = sync.runFolder({ ...folder, seed: 37, items: 3, docs: 1, docBytes: 20_000, vaultName: 'Family' });
  const vault = sync.phoneVault(folder.state);

  const page = await startDirect(t, { home: freshHome(t), env: { BRYNDLEMAR_TEST_DIALOG_ANSWER: folder.dir, BRYNDLEMAR_TEST_FIRST_FRAME: 'each' } });
  await openFromFolder(page, PASSWORD);
  await waitForBar(page, updatedText(vault.items.length));
  // Locks with nothing running, the middle one of which the run below is held against.
  const restLocks = [];
  for (let i = 0; i < REST_LOCKS; i++) {
    restLocks.push(await timedLock(page));
    await unlock(page, PASSWORD);
    await waitForBar(page, updatedText(0));
  }
  const restLockMs = [...restLocks].sort((a, b) => a - b)[Math.floor(REST_LOCKS / 2)];
  const boundMs = Math.max(BOUND_MS, REST_LOCK_TIMES * restLockMs);
  await nextPageReady(page);

  // The unlocked vault's memory once it has settled, the next page's content process loaded.
  const unlocked = await settledProgramResident(page.app.child.pid);

  // The phone's device folder fills with empty journals after its own.
  const device = join(folder.dir, 'Bryndlemar Sync', vault.syncId, 'devices', first.deviceId);
  for (let n = 2; n < ENTRIES + 2; n++) closeSync(openSync(join(device, `j-${String(n).padStart(10, '0')}.bd`), 'w'));

  const watch = watchAnswers(page);
  const began = performance.now();
  let seen;
  try {
    await click(page, SYNC_BUTTON);
    await waitForBar(page, updatedText(0) + stillComing(ENTRIES), 300_000);
  } finally {
    seen = await watch.stop();
  }
  const runSeconds = (performance.now() - began) / 1000;
  await screenshot('folder-scale-still-coming');
  const growth = seen.mostResident - unlocked;
  t.diagnostic(`run ${runSeconds.toFixed(1)} s; slowest answer: page ${seen.slowestPageMs.toFixed(0)} ms, host ${seen.slowestHostMs.toFixed(0)} ms (${seen.samples} samples; allowed ${boundMs.toFixed(0)} ms); memory ${(unlocked / MiB).toFixed(0)} MiB unlocked, grew by ${(growth / MiB).toFixed(0)} MiB`);
  assert.ok(seen.samples >= 2, 'the run was watched');
  assert.ok(seen.slowestPageMs <= boundMs, `the page took ${seen.slowestPageMs.toFixed(0)} ms to answer`);
  assert.ok(seen.slowestHostMs <= boundMs, `the host took ${seen.slowestHostMs.toFixed(0)} ms to answer`);
  assert.ok(growth <= 128 * MiB, `the program's memory grew by ${(growth / MiB).toFixed(0)} MiB`);

  // The same entries come down as small files that are no journals of the phone's: each is read,
  // does not open and waits, and what the program keeps of each stays within the same bound.
  for (let n = 2; n < ENTRIES + 2; n++) writeFileSync(join(device, `j-${String(n).padStart(10, '0')}.bd`), randomBytes(40 + (n % 50)));
  const filledWatch = watchAnswers(page);
  let filled;
  try {
    await page.eval(armRunWatch);
    await click(page, SYNC_BUTTON);
    await page.waitFor('return window.__runEnded === true;', 'the Sync over the filled entries', 600_000);
    await waitForBar(page, updatedText(0) + stillComing(ENTRIES));
  } finally {
    filled = await filledWatch.stop();
  }
  await screenshot('folder-scale-filled-still-coming');
  const filledGrowth = filled.mostResident - unlocked;
  t.diagnostic(`filled entries: slowest answer: page ${filled.slowestPageMs.toFixed(0)} ms, host ${filled.slowestHostMs.toFixed(0)} ms (allowed ${boundMs.toFixed(0)} ms); memory grew by ${(filledGrowth / MiB).toFixed(0)} MiB over the unlocked vault's`);
  assert.ok(filled.samples >= 2, 'the run over the filled entries was watched');
  assert.ok(filled.slowestPageMs <= boundMs, `the page took ${filled.slowestPageMs.toFixed(0)} ms to answer during the run over the filled entries`);
  assert.ok(filled.slowestHostMs <= boundMs, `the host took ${filled.slowestHostMs.toFixed(0)} ms to answer during the run over the filled entries`);
  assert.ok(filledGrowth <= 128 * MiB, `the program's memory grew by ${(filledGrowth / MiB).toFixed(0)} MiB over the filled entries`);

  // The phone changes an item, so that the next run reads the folder again; Ctrl+L as it starts.
  sync.runFolder({ ...folder, edit: 1 });
  await click(page, SYNC_BUTTON);
  const lockMs = await timedLock(page);
  t.diagnostic(`the lock screen came ${lockMs.toFixed(0)} ms after Ctrl+L (with nothing running: ${restLocks.map((ms) => ms.toFixed(0)).join(', ')} ms; allowed ${boundMs.toFixed(0)} ms)`);
  await screenshot('folder-scale-locked');
  assert.equal(await page.eval(LOCK_SCREEN), true, 'the master password field has the focus');
  assert.ok(lockMs <= boundMs, `the lock screen took ${lockMs.toFixed(0)} ms`);
});
