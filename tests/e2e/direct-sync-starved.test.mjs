// e2e: own network
// e2e: long
// A direct sync with a page that is short of processor time, as on a machine with several times the
// work its cores can do: the phone's 64 MiB push is taken while the phone hears from the desktop all
// along, and one byte more fails with the phone told why. The page's content process is stopped and
// continued from outside; the phone is the simulated one, reading the code from a screenshot.
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { test } from 'node:test';

import { openVault, phone, screenshot, sheetSays, showCode } from './lib/directSyncUi.mjs';
import { paths } from './lib/harness.mjs';
import { starve } from './lib/steadiness.mjs';

const require = createRequire(import.meta.url);
const phoneVault = require('../../tools/phone-sim/src/sync/phoneVault.ts');

const PHONE = "Ann's phone";
const FAILED = "Sync didn't finish. Sync again to bring anything that didn't come across.";

// A PUSH sent as fast as the desktop takes it while the page's content process gets no processor
// time for the first 20 s of it, so that the phone hears from the desktop only if it pings before it
// has read any of the PUSH; then, after a moment to catch up, a fifth of it, as on a machine with
// several times the work its cores can do. The phone's last line and the longest it heard nothing.
async function pushToStarvedPage(t, name, args) {
  const statePath = join(paths.output, `direct-sync-${name}.json`);
  const state = phoneVault.newVault({ seed: 35, now: Date.now() - 3_600_000 });
  writeFileSync(statePath, JSON.stringify(state));
  const page = await openVault(t, state);
  const peer = phone(t, ['--qr', await showCode(page, `code-${name}`), '--state', statePath, '--push-on', 'stdin', ...args]);
  await peer.line(/^ready to push$/);
  const fed = starve(await page.pageProcess(), { firstStopMs: 20_000, firstRunMs: 3000, stopMs: 400, runMs: 100 });
  let end;
  try {
    peer.tell('push');
    [end] = await peer.line(/^(done|failed .+|closed|idle|timeout)$/, 420_000);
  } finally {
    await fed();
  }
  const [, silence] = await peer.line(/^silence (\d+)$/);
  t.diagnostic(`the phone waited at most ${silence} ms for a byte from the desktop`);
  return { page, state, peer, end };
}

test('a PUSH of 64 MiB to a page short of processor time is taken, the phone hearing from the desktop all along', async (t) => {
  const { page, state, peer, end } = await pushToStarvedPage(t, 'starved-taken', ['--push-bytes', String(64 * 1024 * 1024)]);
  assert.equal(end, 'done', peer.lines.join(' | '));
  assert.ok(peer.lines.includes(`pushed ${Object.keys(state.items).length} 67108864`), peer.lines.join(' | '));
  await sheetSays(page, `${Object.keys(state.items).length} changes from ${PHONE}.`);
  await screenshot(page, 'starved-taken');
});

test('a PUSH of 64 MiB and one byte to a page short of processor time fails, and the phone is told', async (t) => {
  const { page, peer, end } = await pushToStarvedPage(t, 'starved-refused', ['--fault', 'big-body']);
  assert.equal(end, 'failed failed', peer.lines.join(' | '));
  await sheetSays(page, FAILED);
  await screenshot(page, 'starved-refused');
});
