// e2e: own network
// e2e: alone
// Neighbours on the network while a transfer code is shown: a stranger that floods the code's port
// neither swells the program nor stalls its window, and strangers that say nothing or send noise
// do not use the code up, so the phone that comes after them (the simulated phone) still sends its
// vault on it; twenty failed connections give the code up with a text that blames nobody's phone.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { join } from 'node:path';
import { test } from 'node:test';

import { caller, openPage } from './lib/direct.mjs';
import { sleep, waitUntil } from './lib/harness.mjs';
import { answerBound, answersAtRest, codePort, flood, noisyStranger, settledResident, silentStranger, watchProgram } from './lib/neighbours.mjs';
import { startPhoneSim } from './lib/phonePeer.mjs';

const MiB = 1024 * 1024;
const GiB = 1024 * MiB;

test('a stranger flooding the transfer code\'s port neither swells the program nor stalls its window, and the code stays', async (t) => {
  const page = await openPage(t);
  const call = caller(page);
  const { ok: waiting } = await call('transfer_start');
  const pid = page.app.child.pid;
  const before = await settledResident(pid);
  const rest = await answersAtRest(page);
  const watch = watchProgram(page);
  const sent = await flood(codePort(waiting.code), GiB);
  await sleep(2000);
  const seen = await watch.stop();
  t.diagnostic(`flood: ${(sent / MiB).toFixed(0)} MiB written before the program let the stranger go; resident ${(before / MiB).toFixed(0)} MiB before, at most ${(seen.mostResident / MiB).toFixed(0)} MiB; slowest answer ${seen.slowestMs.toFixed(0)} ms over ${seen.samples} calls (at rest ${rest.slowestMs.toFixed(0)} ms)`);
  assert.ok(seen.mostResident - before <= 64 * MiB, `resident memory grew by ${((seen.mostResident - before) / MiB).toFixed(0)} MiB`);
  assert.ok(seen.slowestMs <= answerBound(rest), `the window took ${seen.slowestMs.toFixed(0)} ms to answer`);
  assert.deepEqual((await call('transfer_state')).ok, waiting, 'the code is still the one shown');

  await call('transfer_cancel');
  const after = await settledResident(pid);
  assert.ok(after - before <= 32 * MiB, `after the listener closed the program holds ${((after - before) / MiB).toFixed(0)} MiB more`);
});

test('a silent stranger and one that sends noise do not use the code up: the phone after them sends its vault on it', async (t) => {
  const page = await openPage(t);
  const call = caller(page);
  const { ok: waiting } = await call('transfer_start');
  const port = codePort(waiting.code);
  const silent = silentStranger(t, port);
  await sleep(300);
  const noisy = noisyStranger(t, port);
  await sleep(300);
  const phone = startPhoneSim(t, ['--code', waiting.code, '--out', join(page.home.home, 'phone.bryndlemar'), '--seed', '5', '--confirm', 'now']);
  // The silent one holds the door for its handshake time; the phone waits its turn behind both.
  const [, number] = await phone.line(/^number (\d{6})$/, 60000);
  const confirm = await waitUntil(async () => {
    const { ok } = await call('transfer_state');
    return ok.phase === 'confirm' ? ok : null;
  }, { what: 'the confirm phase' });
  assert.equal(confirm.number, number);
  await call('transfer_confirm');
  await waitUntil(async () => (await call('transfer_state')).ok.phase === 'received', { timeoutMs: 120000, what: 'the whole file' });
  assert.equal((await call('transfer_open_received')).ok.size > 0, true);
  await call('transfer_finish', { outcome: 'saved' });
  await phone.line(/^done$/);
  assert.equal(await phone.exit, 0);
  await Promise.all([silent.ended, noisy.ended]);
});

test('twenty failed connections give the code up', async (t) => {
  const page = await openPage(t);
  const call = caller(page);
  const { ok: waiting } = await call('transfer_start');
  const port = codePort(waiting.code);
  // Each sends one whole frame of noise, which fails the handshake at once.
  const frame = () => Buffer.concat([Buffer.from([0, 62]), randomBytes(62)]);
  for (let i = 0; i < 20; i++) await noisyStranger(t, port, frame()).ended;
  assert.deepEqual((await call('transfer_state')).ok, { phase: 'failed', reason: 'attempts', canResume: false });
});
