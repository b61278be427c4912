// The direct-sync benchmark, run by bench/direct-sync inside its own network namespace and desktop
// session: the simulated phone pushes a vault of 10,000 records and 200 documents to the real
// program, timed from its proof to DONE; against, in the same run, the engine's folder pass over the
// same records (bench/sync's first pass) plus the raw link carrying the same bytes into the page.
import { execFile } from 'node:child_process';
import { writeFileSync, mkdtempSync } from 'node:fs';
import { connect } from 'node:net';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

import { openVault, phone, showCode } from '../tests/e2e/lib/directSyncUi.mjs';
import { failInOneLine, PAGE_WAIT_MS, removeTree } from './lib.mjs';

failInOneLine('direct-sync');

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const require = createRequire(import.meta.url);
const run = promisify(execFile);
const phoneVault = require('../tools/phone-sim/src/sync/phoneVault.ts');

const ITEMS = 10_000;
const DOCUMENTS = 200;
// A document's stored file is about 1.78 times its plain bytes: 200 of them make about 300 MB.
const DOC_BYTES = 884_736;
const FIXED = 18; // the items of every simulated vault, three documents among them

const cleanups = [];
const t = { after: (fn) => cleanups.push(fn) };
const seconds = (from) => Number(process.hrtime.bigint() - from) / 1e9;

// The phone's lines with the moment each arrived.
function timed(peer) {
  const at = new Map();
  const seen = peer.lines.length;
  const poll = setInterval(() => {
    for (const line of peer.lines.slice(seen)) if (!at.has(line.split(' ')[0])) at.set(line.split(' ')[0], process.hrtime.bigint());
  }, 5);
  return { at, stop: () => clearInterval(poll) };
}

// The raw link into the page: the host's listener, a peer the page answers first (as its handshake
// reply does), then the peer writing `bytes` bytes and the page counting them.
async function rawLink(page, bytes) {
  const CHANNEL = 515151;
  await page.eval(`
    window.__bench = 0;
    window.__benchPeer = 0;
    const delivery = window.__BRYNDLEMAR_IPC__;
    const original = delivery.__original ?? delivery.channel.bind(delivery);
    delivery.__original = original;
    delivery.channel = (id, index, message) => {
      if (id !== ${CHANNEL}) return original(id, index, message);
      const event = JSON.parse(message);
      if (event.type === 'accepted') window.__benchPeer = event.peer;
      if (event.type === 'data') window.__bench += atob(event.bytes).length;
    };
    return 1;`);
  const info = JSON.parse(
    await page.eval(`const r = await fetch("/__ipc/link_listen", { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify({ onEvent: "__CHANNEL__:${CHANNEL}" }) }); return await r.text();`),
  );
  const socket = connect(info.port, info.addresses.find((a) => a.endsWith('.1')) ?? info.addresses[0]);
  await new Promise((done) => socket.once('connect', done));
  socket.on('data', () => {});
  while (!(await page.eval('return window.__benchPeer;'))) await new Promise((done) => setTimeout(done, 20));
  await page.eval('await fetch("/__ipc/link_send", { method: "POST", headers: { "content-type": "application/octet-stream" }, body: new Uint8Array([0]) }); return 1;');
  const piece = Buffer.alloc(65_536, 7);
  const started = process.hrtime.bigint();
  for (let sent = 0; sent < bytes; sent += piece.length) {
    if (!socket.write(piece.subarray(0, Math.min(piece.length, bytes - sent)))) await new Promise((done) => socket.once('drain', done));
  }
  // The page answers once it has worked through the messages ahead of the question.
  for (;;) {
    if (Number(await page.eval('return String(window.__bench ?? 0);', { timeoutMs: 600_000 })) >= bytes) break;
    await new Promise((done) => setTimeout(done, 20));
  }
  const elapsed = seconds(started);
  socket.destroy();
  await page.eval('await fetch("/__ipc/link_close", { method: "POST", headers: { "content-type": "application/json" }, body: "{}" }); return 1;');
  return elapsed;
}

async function main() {
  const scratch = mkdtempSync(join(tmpdir(), 'bd-bench-direct-'));
  cleanups.push(() => removeTree(scratch));
  const statePath = join(scratch, 'phone.json');
  const state = phoneVault.newVault({ seed: 5, items: ITEMS - FIXED - (DOCUMENTS - 3), docs: DOCUMENTS - 3, docBytes: DOC_BYTES, now: Date.now() - 3_600_000 });
  writeFileSync(statePath, JSON.stringify(state));
  const records = Object.keys(state.items).length;

  const page = await openVault(t, state, { pageWaitMs: PAGE_WAIT_MS });
  const peer = phone(t, ['--qr', await showCode(page, 'bench'), '--state', statePath, '--timeout-ms', '600000']);
  const clock = timed(peer);
  const [, pushed] = await peer.line(/^pushed \d+ (\d+)$/, 600_000);
  await peer.line(/^done$/, 600_000);
  await new Promise((done) => setTimeout(done, 20));
  clock.stop();
  const direct = Number(clock.at.get('done') - clock.at.get('proven')) / 1e9;
  const between = (from, to) => (Number(clock.at.get(to) - clock.at.get(from)) / 1e9).toFixed(3);
  const fileBytes = peer.lines.filter((line) => line.startsWith('served ')).reduce((sum, line) => sum + Number(line.split(' ')[2]), 0);
  const linkBytes = Number(pushed) + fileBytes;
  console.log(`direct-sync: s ${direct.toFixed(3)} (phone's proof to DONE through the program, ${records.toLocaleString('en')} records, ${DOCUMENTS} documents, ${(linkBytes / 1e6).toFixed(0)} MB over the link)`);
  // Where the time goes: the records up to the push, the merge with its file requests up to the
  // desktop's counts, and the rest up to DONE.
  console.log(`direct-sync: s ${between('proven', 'pushed')} (phase: proof to the whole push sent)`);
  console.log(`direct-sync: s ${between('pushed', 'result')} (phase: push sent to the desktop's counts, files included)`);
  console.log(`direct-sync: s ${between('result', 'done')} (phase: counts to DONE)`);
  const raw = await rawLink(page, linkBytes);

  // bench/sync's first pass over the same vault (same seed, items, documents and sizes), one run.
  const { stdout } = await run(process.execPath, [join(root, 'bench/measure_sync.cjs')], {
    env: { ...process.env, ITEMS: String(ITEMS), DOCUMENTS: String(DOCUMENTS), DOC_BYTES: String(DOC_BYTES), RUNS: '1', CHANGED: '1', SCALE_ITEMS: '0' },
    maxBuffer: 1 << 20,
  });
  const pass = Number(/sync: s ([\d.]+) \(first pass into an empty copy: desktop pass/.exec(stdout)?.[1]);
  if (!Number.isFinite(pass)) throw new Error(`bench/sync gave no first pass: ${stdout}`);

  console.log(`direct-sync: s ${pass.toFixed(3)} (engine folder pass of the same records, bench/sync's first pass)`);
  console.log(`direct-sync: s ${raw.toFixed(3)} (raw link carrying the same bytes into the page)`);
  console.log(`direct-sync: ratio ${(direct / (pass + raw)).toFixed(2)} (direct sync over folder pass plus raw link; goal at most 1.5)`);
}

main()
  .catch((error) => {
    console.log(`direct-sync: failed (${(error instanceof Error ? error.message : String(error)).split('\n')[0]})`);
    if (process.env.BENCH_VERBOSE && error instanceof Error) console.error(error.stack);
    process.exitCode = 1;
  })
  .finally(async () => {
    for (const cleanup of cleanups.reverse()) await cleanup();
    process.exit(process.exitCode ?? 0);
  });
