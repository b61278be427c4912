// e2e: own network
// e2e: long
// Every direct sync the desktop ends as failed tells the phone why before the link's end, whatever
// the phone is still sending and with the page running freely or kept short of processor time: a
// protocol fault with 24 MiB more behind it, a push of 64 MiB and 2 bytes, a piece past a file's
// size. The simulated phone reads the desktop's messages while it sends, so its last line says
// whether a FAIL came before the end ("failed failed") or the end came alone ("closed"). One program
// serves every session, each with a fresh code read from the screen. E2E_NOTICE_RUNS sets the
// sessions of each case on each kind of page (2 unless given: the 20 of a count take ten minutes).
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { click, openVault, phone, screenshot, SHEET, sheetButton, sheetSays, showCode } from './lib/directSyncUi.mjs';
import { paths } from './lib/harness.mjs';
import { starve } from './lib/steadiness.mjs';

const require = createRequire(import.meta.url);
const phoneVault = require('../../tools/phone-sim/src/sync/phoneVault.ts');

const RUNS = Number(process.env.E2E_NOTICE_RUNS) || 2;
const MiB = 1024 * 1024;
const FAILED = "Sync didn't finish. Sync again to bring anything that didn't come across.";
const CASES = [
  { name: 'fault-then-more', what: 'a protocol fault, then 24 MiB more', args: ['--fault', 'unasked-chunk', '--push-bytes', String(24 * MiB)] },
  { name: 'push-over', what: 'a push of 64 MiB and 2 bytes', args: ['--push-bytes', String(64 * MiB + 2)] },
  { name: 'chunk-past-size', what: "a piece past a file's size", args: ['--fault', 'chunk-overflow'] },
];
// The phone's own silence limit in the last test: shorter than a real phone's 30 s, to keep it short.
const PHONE_SILENCE_MS = 5000;

let page = null;
let statePath = null;
const cleanups = [];

before(async () => {
  mkdirSync(paths.output, { recursive: true });
  statePath = join(paths.output, 'direct-sync-notice.json');
  // A document, so that the desktop asks the phone for a file.
  const state = phoneVault.newVault({ seed: 36, docs: 1, docBytes: 256 * 1024, now: Date.now() - 3_600_000 });
  writeFileSync(statePath, JSON.stringify(state));
  page = await openVault({ after: (cleanup) => cleanups.push(cleanup) }, state);
});

after(async () => {
  for (const cleanup of cleanups.reverse()) await cleanup();
});

// A fresh code: "Sync again" after a failure, else the sheet opened anew (a session an earlier test
// left unfinished is cancelled first).
async function freshCode(name) {
  const shows = (selector) => page.eval(`return !!document.querySelector(${JSON.stringify(selector)});`);
  if (await shows(sheetButton('Sync again'))) return showCode(page, name, true);
  if (await shows(SHEET)) {
    await click(page, sheetButton('Cancel'));
    await page.waitFor(`return !document.querySelector('${SHEET}');`, 'the sheet to close');
  }
  return showCode(page, name);
}

// A session with a fresh code: the phone holds its push until the page is as the test wants it, then
// pushes with its fault. The phone's last line and all it said.
async function session(t, name, args, { starved = false, stopped = false } = {}) {
  const code = await freshCode(`notice-${name}`);
  const peer = phone(t, ['--qr', code, '--state', statePath, '--push-on', 'stdin', ...args]);
  await peer.line(/^ready to push$/);
  const pid = await page.pageProcess();
  let fed = async () => {};
  if (starved) fed = starve(pid, { stopMs: 400, runMs: 100 });
  if (stopped) {
    process.kill(Number(pid), 'SIGSTOP');
    fed = async () => process.kill(Number(pid), 'SIGCONT');
  }
  let end;
  try {
    peer.tell('push');
    [end] = await peer.line(/^(done|failed .+|closed|idle|timeout)$/, 300_000);
  } finally {
    await fed();
  }
  await sheetSays(page, FAILED);
  return { end, lines: peer.lines };
}

for (const c of CASES) {
  test(`the phone reads the FAIL before the end after ${c.what}, the page running freely or short of processor time`, async (t) => {
    for (const starved of [false, true]) {
      const others = [];
      for (let run = 1; run <= RUNS; run++) {
        const { end, lines } = await session(t, c.name, c.args, { starved });
        if (end !== 'failed failed') others.push(`run ${run}: ${lines.join(' | ')}`);
      }
      const kind = starved ? 'a page short of processor time' : 'a page running freely';
      t.diagnostic(`${c.what}, ${kind}: the FAIL read before the end ${RUNS - others.length} of ${RUNS}`);
      assert.deepEqual(others, [], `${c.what}, ${kind}`);
    }
    await screenshot(page, `notice-${c.name}`);
  });
}

test("a page stopped for longer than the phone's silence limit: the phone hears nothing, hangs up itself, and no FAIL reaches it", async (t) => {
  const args = ['--fault', 'unasked-chunk', '--push-bytes', String(24 * MiB), '--idle-ms', String(PHONE_SILENCE_MS)];
  const { end, lines } = await session(t, 'stopped', args, { stopped: true });
  assert.equal(end, 'idle', lines.join(' | '));
  assert.ok(!lines.some((line) => line.startsWith('desktop failed')), lines.join(' | '));
  // Given its time again, the page reads the fault and ends as failed: the user sees why.
  await screenshot(page, 'notice-stopped');
});
