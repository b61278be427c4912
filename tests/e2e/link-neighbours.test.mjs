// e2e: own network
// e2e: alone
// Neighbours on the network while "Sync with your phone" shows its code: a stranger that floods
// the code's port with a gibibyte neither swells the program nor stalls its window, and strangers
// that say nothing or send noise do not use the code up, so the phone that comes after them still
// syncs on it. Then a peer past its handshake that sends faster than the page takes: the link
// holds back instead of buffering, also when it writes a byte at a time to a page whose process is
// stopped; and one that takes nothing of what the page sends: the page waits, not the program.
// Clicks and keys go through the X server; the phone reads the QR code.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { connect } from 'node:net';
import { join } from 'node:path';
import { test } from 'node:test';
import { promisify } from 'node:util';

import { click, openVault, phone, PHONE_ACTION, screenshot, sheetButton, sheetSays, showCode, SHEET } from './lib/directSyncUi.mjs';
import { paths, sleep, waitUntil } from './lib/harness.mjs';
import { answerBound, answersAtRest, codePort, flood, HOST_ADDRESS, noisyStranger, residentBytes, settledResident, silentStranger, watchProgram } from './lib/neighbours.mjs';

const run = promisify(execFile);
const require = createRequire(import.meta.url);
const phoneVault = require('../../tools/phone-sim/src/sync/phoneVault.ts');

const MiB = 1024 * 1024;
const GiB = 1024 * MiB;
const PHONE = "Ann's phone";
// The link's bytes handed to the page and not yet taken, with their messages' cost, past which the
// host stops reading.
const LINK_WINDOW = 8 * MiB;
// How many times the page's own making of a send's bytes an answer may wait while it sends them:
// the making, the send's own pass over them, and room to spare.
const MAKING_TIMES = 3;
// The peer's handshake message: a frame of one byte.
const HANDSHAKE = [0, 1, 42];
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
  const rest = await answersAtRest(page);
  const watch = watchProgram(page);
  const sent = await flood(port, GiB);
  await sleep(2000);
  const seen = await watch.stop();
  t.diagnostic(`flood: ${(sent / MiB).toFixed(0)} MiB written before the program let the stranger go; resident ${(before / MiB).toFixed(0)} MiB before, at most ${(seen.mostResident / MiB).toFixed(0)} MiB; slowest answer ${seen.slowestMs.toFixed(0)} ms over ${seen.samples} calls (at rest ${rest.slowestMs.toFixed(0)} ms)`);
  assert.ok(seen.mostResident - before <= 64 * MiB, `resident memory grew by ${((seen.mostResident - before) / MiB).toFixed(0)} MiB`);
  assert.ok(seen.slowestMs <= answerBound(rest), `the window took ${seen.slowestMs.toFixed(0)} ms to answer`);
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

// A link the test drives in place of the sheet's own session, past its handshake: the page's
// channel takes each data message `m` as `take` (the body of a function of m that may give a
// promise), and the peer is a connection of the test's own. The page keeps how much it has taken
// (__taken), the messages other than data (__messages), and how many came with an index other than
// the one after the last (__disorder).
async function answeredLink(t, name, take) {
  const { page } = await vaultAndCode(t, name);
  await click(page, sheetButton('Cancel'));
  await page.waitFor(`return !document.querySelector('${SHEET}');`, 'the sheet to close');
  const CHANNEL = 737373;
  // The lines of a script sent to the page are joined into one: no line comments in it.
  await page.eval(`
    window.__taken = 0;
    window.__messages = [];
    window.__disorder = 0;
    let next = 0;
    const take = (m) => { ${take} };
    const delivery = window.__BRYNDLEMAR_IPC__;
    const original = delivery.channel.bind(delivery);
    delivery.channel = (id, index, message) => {
      if (id !== ${CHANNEL}) return original(id, index, message);
      if (index !== next) window.__disorder += 1;
      next = index + 1;
      const m = JSON.parse(message);
      if (m.type !== 'data') { window.__messages.push(m); return; }
      return take(m);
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
  socket.write(Buffer.from(HANDSHAKE));
  await waitUntil(async () => (await page.eval('return window.__taken;')) === HANDSHAKE.length || null, { what: 'the handshake message' });
  const answered = await page.eval(`const r = await fetch("/__ipc/link_send", { method: "POST", headers: { "content-type": "application/octet-stream" }, body: new Uint8Array([7]) }); return r.status;`);
  assert.equal(answered, 200);
  return { page, socket };
}

// The end of a link answeredLink made: the page closes it, the program lets go of what it held.
async function closeLink(page, before) {
  await page.eval('await fetch("/__ipc/link_close", { method: "POST", headers: { "content-type": "application/json" }, body: "{}" }); return 1;');
  await waitUntil(async () => (await page.eval('return window.__messages.some((m) => m.type === "closed");')) || null, { what: 'closed' });
  const after = await settledResident(page.app.child.pid);
  assert.ok(after - before <= 32 * MiB, `after the link closed the program holds ${((after - before) / MiB).toFixed(0)} MiB more`);
  assert.ok(residentBytes(page.app.child.pid) > 0);
}

test('a peer past its handshake that sends faster than the page takes is held back, not buffered', async (t) => {
  // Each data message is taken on a later turn of the page, as the session's worker takes it; the
  // page keeps, by the wall clock, when it took a piece and how much it had taken then (__takes).
  const { page, socket } = await answeredLink(t, 'raw', `
    return new Promise((taken) => setTimeout(() => {
      window.__taken += atob(m.bytes).length;
      (window.__takes ??= []).push(Date.now(), window.__taken);
      taken();
    }, 1));`);

  const pid = page.app.child.pid;
  const before = await settledResident(pid);
  // Each answer says what the page had taken when it ran.
  const watch = watchProgram(page, { body: 'return window.__taken;' });
  const chunk = Buffer.alloc(MiB, 0x61);
  let sent = 0;
  const began = performance.now();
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
  const tookMs = performance.now() - began;
  const seen = await watch.stop();
  const takes = await page.eval('return window.__takes;', { timeoutMs: 60000 });
  // What the page had taken by a time: the last take at or before it.
  const takenBy = (at) => {
    let [low, high, taken] = [0, takes.length / 2 - 1, 0];
    while (low <= high) {
      const middle = (low + high) >> 1;
      if (takes[2 * middle] <= at) [taken, low] = [takes[2 * middle + 1], middle + 1];
      else high = middle - 1;
    }
    return taken;
  };
  // The flood an answer waited behind: what the page took between the question and the answer.
  const mostBehind = Math.max(...seen.answers.map(({ askedAt, value }) => value - takenBy(askedAt)));
  // Held back, an answer waits behind no more than the window the link keeps the page to; timed, it
  // comes within a second, as on a quiet machine, or, where this one is slower, within the time the
  // page took for four windows at the pace it took the whole gibibyte (the page's pace varies).
  const bound = Math.max(1000, (tookMs * 4 * LINK_WINDOW) / GiB);
  t.diagnostic(`resident ${(before / MiB).toFixed(0)} MiB before, at most ${(seen.mostResident / MiB).toFixed(0)} MiB while a gibibyte went through in ${(tookMs / 1000).toFixed(1)} s; slowest answer ${seen.slowestMs.toFixed(0)} ms over ${seen.samples} calls (allowed ${bound.toFixed(0)} ms), behind at most ${(mostBehind / MiB).toFixed(1)} MiB of the flood`);
  assert.ok(seen.mostResident - before <= 64 * MiB, `resident memory grew by ${((seen.mostResident - before) / MiB).toFixed(0)} MiB`);
  assert.ok(mostBehind <= 2 * LINK_WINDOW, `an answer waited behind ${(mostBehind / MiB).toFixed(1)} MiB of the flood`);
  assert.ok(seen.slowestMs <= bound, `the window took ${seen.slowestMs.toFixed(0)} ms to answer`);

  assert.equal(await page.eval('return window.__disorder;'), 0, 'every message came with the index after the last');
  await closeLink(page, before);
});

// The byte at each place of what the dripping peer sends after its handshake is the place modulo this.
const DRIP_PERIOD = 251;

// Writes pieces of one and two bytes in turn, each on its own (no delay), until `most` bytes or
// `forMs` have gone by; what it wrote. A write the connection does not take waits for room, or
// for the end of the time.
async function drip(socket, { most, forMs }) {
  socket.setNoDelay(true);
  const until = performance.now() + forMs;
  let [sent, writes] = [0, 0];
  while (sent < most && performance.now() < until) {
    let room = true;
    // A few hundred writes between turns of the test's own loop, which samples the program.
    for (let burst = 0; burst < 500 && room && sent < most; burst++) {
      const piece = Buffer.alloc(Math.min(1 + (writes % 2), most - sent));
      for (let i = 0; i < piece.length; i++) piece[i] = (sent + i) % DRIP_PERIOD;
      room = socket.write(piece);
      sent += piece.length;
      writes += 1;
    }
    if (!room) await Promise.race([new Promise((resolve) => socket.once('drain', resolve)), sleep(Math.max(0, until - performance.now()))]);
    else await new Promise((resolve) => setImmediate(resolve));
  }
  return { sent, writes };
}

test('a peer past its handshake that writes a byte or two at a time while the page\'s process is stopped is held back by what its messages cost', async (t) => {
  // The page takes each message at once, and counts every byte after the handshake that is not the
  // one the peer wrote there.
  const { page, socket } = await answeredLink(t, 'drip', `
    window.__wrong ??= 0;
    const bytes = atob(m.bytes);
    for (let i = 0; i < bytes.length; i++) {
      const place = window.__taken + i - ${HANDSHAKE.length};
      if (place >= 0 && bytes.charCodeAt(i) !== place % ${DRIP_PERIOD}) window.__wrong += 1;
    }
    window.__taken += bytes.length;`);
  const pid = page.app.child.pid;
  const before = await settledResident(pid);
  let mostResident = residentBytes(pid);
  const sampler = setInterval(() => (mostResident = Math.max(mostResident, residentBytes(pid))), 100);
  t.after(() => clearInterval(sampler));

  // With the page's process stopped, nothing the program hands the page is taken: every message
  // the link makes of the peer's bytes waits, in the program, for the 20 s.
  const pageProcess = Number(await page.pageProcess());
  process.kill(pageProcess, 'SIGSTOP');
  let written;
  try {
    written = await drip(socket, { most: 8_000_000, forMs: 20_000 });
  } finally {
    process.kill(pageProcess, 'SIGCONT');
  }
  const stoppedMost = mostResident;
  t.diagnostic(`drip: ${written.writes} writes of ${written.sent} bytes while the page was stopped 20 s; resident ${(before / MiB).toFixed(0)} MiB before, at most ${(stoppedMost / MiB).toFixed(0)} MiB (+${((stoppedMost - before) / MiB).toFixed(1)} MiB)`);
  assert.ok(stoppedMost - before <= 64 * MiB, `resident memory grew by ${((stoppedMost - before) / MiB).toFixed(0)} MiB`);

  // Running again, the page takes all the peer wrote, each byte once and in order.
  const all = HANDSHAKE.length + written.sent;
  await waitUntil(async () => (await page.eval('return window.__taken;')) >= all || null, { timeoutMs: 120000, what: 'every byte written taken', intervalMs: 500 });
  clearInterval(sampler);
  const taken = await page.eval('return { taken: window.__taken, wrong: window.__wrong ?? 0, disorder: window.__disorder };');
  t.diagnostic(`the page took ${taken.taken - HANDSHAKE.length} bytes; resident at most ${(mostResident / MiB).toFixed(0)} MiB until then`);
  assert.deepEqual(taken, { taken: all, wrong: 0, disorder: 0 });
  await closeLink(page, before);
});

// The page's own link bridge as the page loaded it, for a send no sync makes: the module of the
// page's bundles that calls link_send, taken from the bundler's registry of the page. The bundles
// loaded later are named in the first ones.
const PAGE_LINK = `
  const urls = [...document.querySelectorAll('script[src]')].map((script) => script.src);
  const seen = new Set();
  while (urls.length > 0) {
    const url = new URL(urls.shift(), location.href).href;
    if (seen.has(url)) continue;
    seen.add(url);
    const text = await (await fetch(url)).text();
    for (const [path] of text.matchAll(/\\/_expo\\/static\\/js\\/[^"']+\\.js/g)) urls.push(path);
    const line = text.split('\\n').find((l) => l.includes("'link_send'"));
    const id = line && /\\},(\\d+),\\[[\\d,]*\\]\\);?$/.exec(line);
    if (id) return __r(Number(id[1]));
  }
  throw new Error('no link module in the page');`;

test('a peer that takes nothing of a 64 MiB send holds up the page, not the program; Ctrl+L locks and ends the link', async (t) => {
  mkdirSync(paths.output, { recursive: true });
  const statePath = join(paths.output, 'link-neighbours-stalled.json');
  const state = phoneVault.newVault({ seed: 42, now: Date.now() - 3_600_000 });
  writeFileSync(statePath, JSON.stringify(state));
  const page = await openVault(t, state);
  const { port } = await page.eval(`
    const link = await (async () => { ${PAGE_LINK} })();
    window.__listener = await link.desktopLink(link.HOST_LINK_COMMANDS, () => null).listen();
    return { port: window.__listener.port };`);
  // The peer answers nothing after its handshake message and reads nothing at all.
  const socket = connect(port, HOST_ADDRESS);
  t.after(() => socket.destroy());
  socket.pause();
  socket.on('error', () => {});
  let ended = false;
  socket.once('end', () => (ended = true));
  await new Promise((resolve) => socket.once('connect', resolve));
  socket.write(Buffer.from([0, 1, 42]));
  await page.eval('window.__transport = await window.__listener.nextPeer(); await window.__transport.send(Uint8Array.of(7)); return 1;');

  const pid = page.app.child.pid;
  const before = await settledResident(pid);
  const rest = await answersAtRest(page);
  // The page's own share of the send, with nothing else going on: making the 64 MiB it sends (the
  // middle of three), tens of milliseconds on a quiet machine.
  const makings = [];
  for (let i = 0; i < 3; i++) {
    makings.push(await page.eval(`const began = performance.now(); new Uint8Array(${64 * MiB}).fill(97); return performance.now() - began;`, { timeoutMs: 60000 }));
  }
  const makeMs = makings.sort((a, b) => a - b)[1];
  // While the page sends, an answer may also wait behind its making of what it sends.
  const sendBound = Math.max(answerBound(rest), MAKING_TIMES * makeMs);
  const watch = watchProgram(page);
  await page.eval(`window.__sent = window.__transport.send(new Uint8Array(${64 * MiB}).fill(97)).then(() => 'sent', (e) => String(e.message)); return 1;`);
  // Long enough for the host to have written what the peer's buffers hold and to wait on it.
  await sleep(3000);
  const seen = await watch.stop();
  t.diagnostic(`resident ${(before / MiB).toFixed(0)} MiB before, at most ${(seen.mostResident / MiB).toFixed(0)} MiB while the page sent 64 MiB nobody read; slowest answer ${seen.slowestMs.toFixed(0)} ms over ${seen.samples} calls (at rest ${rest.slowestMs.toFixed(0)} ms; making 64 MiB took ${makeMs.toFixed(0)} ms; allowed ${sendBound.toFixed(0)} ms)`);
  assert.equal(await page.eval('return await Promise.race([window.__sent, new Promise((r) => setTimeout(() => r("waiting"), 50))]);'), 'waiting', 'the page waits for room');
  assert.ok(seen.slowestMs <= sendBound, `the window took ${seen.slowestMs.toFixed(0)} ms to answer`);
  assert.ok(seen.mostResident - before <= 16 * MiB, `resident memory grew by ${((seen.mostResident - before) / MiB).toFixed(0)} MiB`);

  // Timed from the key press itself, the window already focused: the host takes the key and locks
  // (it logs the menu's lock as it does), then the fresh page shows the lock screen.
  await page.focus();
  const pressed = performance.now();
  await run('xdotool', ['key', '--clearmodifiers', 'ctrl+l']);
  await waitUntil(() => page.events().includes('desktop-menu "lock"') || null, { intervalMs: 10, what: 'the host to take Ctrl+L' });
  const lockedMs = performance.now() - pressed;
  const lockScreen = `return !!document.querySelector('input[aria-label="Master password"]') && !document.querySelector(${JSON.stringify(PHONE_ACTION)});`;
  await waitUntil(async () => (await page.eval(lockScreen, { timeoutMs: 300 }).catch(() => null)) || null, { timeoutMs: 10000, intervalMs: 20, what: 'the lock screen' });
  const shownMs = performance.now() - pressed;
  await screenshot(page, 'stalled-send-locked');
  socket.resume();
  await waitUntil(() => ended || null, { timeoutMs: 10000, what: 'the peer to see its connection end' });
  t.diagnostic(`the host locked ${lockedMs.toFixed(0)} ms after Ctrl+L; the lock screen showed after ${shownMs.toFixed(0)} ms`);
  assert.ok(lockedMs <= answerBound(rest), `the host locked ${lockedMs.toFixed(0)} ms after Ctrl+L`);
});
