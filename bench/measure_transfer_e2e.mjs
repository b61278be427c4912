// The desktop half of the end-to-end transfer benchmark. In one run, on fresh homes with a vault
// open: the backup restored from its file through the import sheet (as bench/import does it); its
// bytes sent over plain TCP into a file with a flush every MiB, as the receiver flushes; and the
// backup sent by the simulated phone and restored through the receive sheet, timed by the page
// from the click on "They match" to the import's end, with Import pressed the moment it shows.
//
//   node bench/measure_transfer_e2e.mjs BACKUP KEY VAULT_ID   → one JSON line
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { closeSync, fdatasyncSync, mkdtempSync, openSync, rmSync, writeSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { freshHome } from '../tests/e2e/lib/harness.mjs';
import { ask, askUntil, importThroughSheet, startUnlocked } from '../tests/e2e/lib/importSheet.mjs';
import { failInOneLine } from './lib.mjs';

failInOneLine('transfer-e2e');

const root = join(fileURLToPath(import.meta.url), '..', '..');
const [file, key, vaultId] = process.argv.slice(2);
const HOST_ADDRESS = '10.213.7.1';
const FLUSH_EVERY = 1024 * 1024;
const RECEIVE = '[data-testid="receive-sheet"]';
const IMPORT = '[data-testid="import-sheet"]';

// Runs fn with a context whose clean-ups run when it ends, the program's exit awaited.
async function withContext(fn) {
  const cleanups = [];
  const t = { after: (cleanup) => cleanups.push(cleanup) };
  try {
    return await fn(t);
  } finally {
    for (const cleanup of cleanups.reverse()) await cleanup();
  }
}

async function startProgram(t) {
  const page = await startUnlocked(t, freshHome(t));
  t.after(async () => {
    page.app.child.kill('SIGKILL');
    await page.app.exit;
  });
  return page;
}

// The same bytes over plain TCP from another process into a file; seconds from the connection to
// the last byte written and flushed.
async function rawSeconds() {
  const dir = mkdtempSync(join(tmpdir(), 'bd-raw-'));
  try {
    const server = createServer();
    server.listen(0, HOST_ADDRESS);
    await once(server, 'listening');
    const received = new Promise((resolve, reject) => {
      server.once('connection', (socket) => {
        const started = performance.now();
        const fd = openSync(join(dir, 'raw.bin'), 'w');
        let unflushed = 0;
        socket.on('data', (chunk) => {
          writeSync(fd, chunk);
          unflushed += chunk.length;
          if (unflushed >= FLUSH_EVERY) {
            fdatasyncSync(fd);
            unflushed = 0;
          }
        });
        socket.on('end', () => {
          fdatasyncSync(fd);
          closeSync(fd);
          resolve((performance.now() - started) / 1000);
        });
        socket.on('error', reject);
      });
    });
    const sender = spawn(process.execPath, [
      '-e',
      `const s = require('net').connect(${server.address().port}, '${HOST_ADDRESS}', () => require('fs').createReadStream(process.argv[1]).pipe(s));`,
      file,
    ], { stdio: 'inherit' });
    const seconds = await received;
    await once(sender, 'exit');
    server.close();
    return seconds;
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

function phoneSim(code) {
  const child = spawn(process.execPath, [join(root, 'tools/phone-sim/phone-sim.cjs'), 'send', '--code', code, '--file', file,
    '--key', key, '--vault-id', vaultId, '--confirm', 'now', '--timeout-ms', '600000'], { stdio: ['ignore', 'pipe', 'inherit'] });
  let said = '';
  child.stdout.on('data', (chunk) => (said += chunk));
  const exit = once(child, 'exit').then(([code]) => code);
  return {
    child,
    exit,
    said: () => said,
  };
}

async function receiveSeconds(page) {
  await page.act('menu receive');
  await askUntil(page, `return !!document.querySelector('${RECEIVE} [role=button][aria-label="Show the code"]');`, 'the receive sheet');
  await ask(page, `document.querySelector('${RECEIVE} [role=button][aria-label="Show the code"]').click(); return 1;`);
  const code = await askUntil(
    page,
    'const r = await window.webkit.messageHandlers.bryndlemar.postMessage({ cmd: "transfer_state", args: "{}" }); return r.ok?.phase === "waiting" ? r.ok.code : null;',
    'the transfer code',
  );
  const phone = phoneSim(code);
  try {
    await askUntil(page, `return !!document.querySelector('${RECEIVE} [role=button][aria-label="They match"]');`, 'the number to compare', 60000);
    // The page notes each step the moment it shows and presses Import at once.
    await ask(
      page,
      `const t = window.__receiveTimes = {};
       const watch = new MutationObserver(() => {
         const sheet = document.querySelector('${IMPORT}');
         if (!sheet) return;
         const button = sheet.querySelector('[role="button"][aria-label="Import"]');
         if (t.review === undefined && button && button.getAttribute('aria-disabled') !== 'true') { t.review = performance.now(); button.click(); }
         const alert = sheet.querySelector('[role="alert"]');
         if (alert && !sheet.querySelector('[role="progressbar"]')) { t.end = performance.now(); t.text = alert.textContent; watch.disconnect(); }
       });
       watch.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
       t.start = performance.now();
       document.querySelector('${RECEIVE} [role=button][aria-label="They match"]').click();
       return 1;`,
    );
    const times = await askUntil(page, 'const t = window.__receiveTimes; return t.end !== undefined ? t : null;', 'the end of the import', 900000);
    if (!times.text.startsWith('Your vault is on this computer.')) throw new Error(`the import ended with "${times.text}"`);
    if ((await phone.exit) !== 0) throw new Error(`the phone ended with: ${phone.said()}`);
    return { seconds: (times.end - times.start) / 1000, reviewSeconds: (times.review - times.start) / 1000 };
  } finally {
    phone.child.kill('SIGKILL');
  }
}

const fromFile = await withContext(async (t) => {
  const result = await importThroughSheet(await startProgram(t), file, key);
  if (result.text !== 'Import done.') throw new Error(`the import ended with "${result.text}"`);
  return result;
});
const raw = await rawSeconds();
const received = await withContext(async (t) => receiveSeconds(await startProgram(t)));
process.stdout.write(
  `${JSON.stringify({
    fileOpenSeconds: fromFile.openSeconds,
    fileImportSeconds: fromFile.importSeconds,
    rawSeconds: raw,
    receiveSeconds: received.seconds,
    receiveReviewSeconds: received.reviewSeconds,
  })}\n`,
);
