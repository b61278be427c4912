// e2e: own network
// Neighbours on the network while "Sync with your phone" shows its code: a stranger that floods
// the code's port with a gibibyte neither swells the program nor stalls its window, and strangers
// that say nothing or send noise do not use the code up, so the phone that comes after them still
// syncs on it. Then a peer past its handshake that sends faster than the page takes: the link
// holds back instead of buffering. Clicks go through the X server; the phone reads the QR code.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { connect } from 'node:net';
import { join } from 'node:path';
import { test } from 'node:test';
import { promisify } from 'node:util';

import { click, openVault, phone, screenshot, sheetButton, sheetSays, showCode, SHEET } from './lib/directSyncUi.mjs';
import { paths, sleep, waitUntil } from './lib/harness.mjs';
import { codePort, flood, HOST_ADDRESS, noisyStranger, residentBytes, settledResident, silentStranger, watchProgram } from './lib/neighbours.mjs';

const run = promisify(execFile);
const require = createRequire(import.meta.url);
const phoneVault = require('../../tools/phone-sim/src/sync/phoneVault.ts');

const MiB = 1024 * 1024;
const GiB = 1024 * MiB;
const PHONE = "Ann's phone";
const CODE_SHOWN = `${SHEET} [role="img"][aria-label="Sync code for your phone to scan"]`;

async function vaultAndCode(t, name) {
  mkdirSync(paths.output, { recursive: true });
  const statePath = join(paths.output, `link-neighbours-${name}.json`);
  const state = phoneVault.newVault({ seed: 41, docs: 1, docBytes: 256 * 1024, now: Date.now() - 3_600_000 });
  writeFileSync(statePath, JSON.stringify(state));
  const page = await openVault(t, state);
  const picture = await showCode(page, name);
  const code = (await run('zbarimg', ['--raw', '-q', picture])).stdout.trim();
  assert.match(code, /^bryndlemar-sync:1:/);
  return { page, state, statePath, picture, port: codePort(code) };
}

test('a stranger flooding the sync code\'s port neither swells the program nor stalls its window, and the code stays', async (t) => {
  const { page, port } = await vaultAndCode(t, 'flood');
  const pid = page.app.child.pid;
  const before = await settledResident(pid);
  const watch = watchProgram(page);
  const sent = await flood(port, GiB);
  await sleep(2000);
  const seen = await watch.stop();
  t.diagnostic(`flood: ${(sent / MiB).toFixed(0)} MiB written before the program let the stranger go; resident ${(before / MiB).toFixed(0)} MiB before, at most ${(seen.mostResident / MiB).toFixed(0)} MiB; slowest answer ${seen.slowestMs.toFixed(0)} ms over ${seen.samples} calls`);
  assert.ok(seen.mostResident - before <= 64 * MiB, `resident memory grew by ${((seen.mostResident - before) / MiB).toFixed(0)} MiB`);
  assert.ok(seen.slowestMs <= 1000, `the window took ${seen.slowestMs.toFixed(0)} ms to answer`);
  assert.ok(await page.eval(`return !!document.querySelector('${CODE_SHOWN}');`), 'the code is still shown');
  await screenshot(page, 'flood-code-still-shown');

  await click(page, sheetButton('Cancel'));
  await page.waitFor(`return !document.querySelector('${SHEET}');`, 'the sheet to close');
  const after = await settledResident(pid);
  assert.ok(after - before <= 32 * MiB, `after the link closed the program holds ${((after - before) / MiB).toFixed(0)} MiB more`);
});

test('a silent stranger and one that sends noise do not use the code up: the phone after them syncs on it', async (t) => {
  const { page, state, statePath, picture, port } = await vaultAndCode(t, 'strangers');
  const silent = silentStranger(t, port);
  await sleep(300);
  const noisy = noisyStranger(t, port);
  await sleep(300);
  const peer = phone(t, ['--qr', picture, '--state', statePath]);
  // The silent one holds the door for its handshake time; the phone waits its turn behind both.
  const [, applied] = await peer.line(/^result (\d+) 0$/, 120000);
  await sheetSays(page, `${applied} changes from ${PHONE}.`);
  await screenshot(page, 'strangers-then-phone');
  assert.equal(Number(applied), Object.keys(state.items).length);
  assert.equal(await peer.exit, 0);
  await Promise.all([silent.ended, noisy.ended]);
});

test('a peer past its handshake that sends faster than the page takes is held back, not buffered', async (t) => {
  const { page } = await vaultAndCode(t, 'raw');
  // The sheet's own session gives way to a link the test drives: the page's channel, taken slowly.
  await click(page, sheetButton('Cancel'));
  await page.waitFor(`return !document.querySelector('${SHEET}');`, 'the sheet to close');
  // Each data message is taken on a later turn of the page, as the session's worker takes it.
  const CHANNEL = 737373;
  await page.eval(`
    window.__taken = 0;
    window.__messages = [];
    const delivery = window.__BRYNDLEMAR_IPC__;
    const original = delivery.channel.bind(delivery);
    delivery.channel = (id, index, message) => {
      if (id !== ${CHANNEL}) return original(id, index, message);
      const m = JSON.parse(message);
      if (m.type !== 'data') { window.__messages.push(m); return; }
      return new Promise((taken) => setTimeout(() => { window.__taken += atob(m.bytes).length; taken(); }, 1));
    };
    return true;`);
  const info = JSON.parse(
    await page.eval(`const r = await fetch("/__ipc/link_listen", { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify({ onEvent: "__CHANNEL__:${CHANNEL}" }) }); return await r.text();`),
  );
  const socket = connect(info.port, HOST_ADDRESS);
  t.after(() => socket.destroy());
  socket.on('error', () => {});
  await waitUntil(async () => (await page.eval('return window.__messages.some((m) => m.type === "accepted");')) || null, { what: 'accepted' });
  // One handshake message, then the page's answer: from here the peer may send what it likes.
  socket.write(Buffer.from([0, 1, 42]));
  await waitUntil(async () => (await page.eval('return window.__taken;')) === 3 || null, { what: 'the handshake message' });
  const answered = await page.eval(`const r = await fetch("/__ipc/link_send", { method: "POST", headers: { "content-type": "application/octet-stream" }, body: new Uint8Array([7]) }); return r.status;`);
  assert.equal(answered, 200);

  const pid = page.app.child.pid;
  const before = await settledResident(pid);
  const watch = watchProgram(page);
  const chunk = Buffer.alloc(MiB, 0x61);
  let sent = 0;
  await new Promise((resolve) => {
    const pump = () => {
      while (sent < GiB) {
        sent += chunk.length;
        if (!socket.write(chunk)) return socket.once('drain', pump);
      }
      resolve();
    };
    pump();
  });
  await waitUntil(async () => (await page.eval('return window.__taken;')) >= GiB + 3 || null, { timeoutMs: 300000, what: 'the whole gibibyte taken', intervalMs: 500 });
  const seen = await watch.stop();
  t.diagnostic(`resident ${(before / MiB).toFixed(0)} MiB before, at most ${(seen.mostResident / MiB).toFixed(0)} MiB while a gibibyte went through; slowest answer ${seen.slowestMs.toFixed(0)} ms over ${seen.samples} calls`);
  assert.ok(seen.mostResident - before <= 64 * MiB, `resident memory grew by ${((seen.mostResident - before) / MiB).toFixed(0)} MiB`);
  assert.ok(seen.slowestMs <= 1000, `the window took ${seen.slowestMs.toFixed(0)} ms to answer`);

  await page.eval('await fetch("/__ipc/link_close", { method: "POST", headers: { "content-type": "application/json" }, body: "{}" }); return 1;');
  await waitUntil(async () => (await page.eval('return window.__messages.some((m) => m.type === "closed");')) || null, { what: 'closed' });
  const after = await settledResident(pid);
  assert.ok(after - before <= 32 * MiB, `after the link closed the program holds ${((after - before) / MiB).toFixed(0)} MiB more`);
  assert.ok(residentBytes(pid) > 0);
});
