// e2e: own network
// Syncing with the phone directly, as the user meets it: the sync bar's phone action opens the sheet,
// the code is shown, and the simulated phone reads it from a screenshot's QR code, connects over the
// namespace's own link, proves it holds the vault and pushes its records and files; the sheet tells
// what came across and the browser shows it. Then every way a phone can fail, and a lock in the
// middle of a merge. Clicks and key presses go through the X server.
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { once } from 'node:events';
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { test } from 'node:test';
import { promisify } from 'node:util';

import { startDirect } from './lib/direct.mjs';
import { paths, sleep } from './lib/harness.mjs';

const run = promisify(execFile);
const require = createRequire(import.meta.url);
const { load, useTransport } = require('./lib/restore.cjs');
const phoneVault = require('../../tools/phone-sim/src/sync/phoneVault.ts');

const PASSWORD = 'correct horse battery staple';
const PHONE = "Ann's phone";
const SHEET = '[data-testid="phone-sync-sheet"]';
const PHONE_ACTION = '[data-testid="sync-bar"] [role="button"][aria-label="Sync with your phone…"]';
const FAILURE = {
  'other-vault': "Your phone doesn't have this vault open. Open the same vault on your phone, then try again.",
  'same-device': "Your phone and this computer can't sync with each other. Restore this vault here from a new phone backup, then try again.",
  'needs-update': 'Your phone has a newer Bryndlemar. Update the app here (Help › Check for updates…), then try again.',
  'peer-needs-update': 'Your phone needs a newer Bryndlemar. Update the app on your phone, then try again.',
  handshake: "Your phone couldn't connect safely. Show a new code and try again.",
  closed: "The connection dropped. Sync again to bring anything that didn't come across.",
};

const call = (page) => async (cmd, args = {}) => {
  const reply = await page.eval(
    `return await window.webkit.messageHandlers.bryndlemar.postMessage({ cmd: ${JSON.stringify(cmd)}, args: ${JSON.stringify(JSON.stringify(args))} });`,
    { timeoutMs: 60000 },
  );
  if (reply && 'err' in reply) throw reply.err;
  return reply.ok;
};

// The phone's vault on the desktop as a restore leaves it: the vault and its keys, no items, sync off.
async function vaultOnDesktop(page, state) {
  useTransport(call(page));
  const e = { ...load('sync', 'engine', 'index.ts'), ...load('core', 'database', 'desktopDatabase.ts'), ...load('core', 'database', 'migrations.ts') };
  const material = { salt: state.salt, wrappedDek: state.wrappedDek, verificationToken: state.verificationToken };
  await e.desktopImportCommands.begin(null);
  try {
    await e.runMigrations(new e.DesktopDatabase());
    await e.createLinkedVaultRow({ id: state.vaultId, name: state.vaultName, ...material });
    await e.adoptVaultKeys(state.vaultId, material, state.envelopeCounter);
    await e.desktopImportCommands.commit();
  } catch (error) {
    await e.desktopImportCommands.abort().catch(() => {});
    throw error;
  }
}

// A real click in the middle of the element, once it is there and enabled.
async function click(page, selector) {
  const box = await page.waitFor(
    `const e = document.querySelector(${JSON.stringify(selector)}); if (!e || e.getAttribute('aria-disabled') === 'true') return null; const r = e.getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2, window.outerHeight - window.innerHeight];`,
    `${selector} to click`,
    30000,
  );
  const { stdout: id } = await run('xdotool', ['search', '--name', '^Bryndlemar$']);
  const { stdout: geometry } = await run('xdotool', ['getwindowgeometry', id.trim().split('\n')[0]]);
  const [, x, y] = /Position: (\d+),(\d+)/.exec(geometry).map(Number);
  await run('xdotool', ['mousemove', String(Math.round(x + box[0])), String(Math.round(y + box[2] + box[1])), 'click', '1']);
}

const sheetButton = (label) => `${SHEET} [role="button"][aria-label="${label}"]`;
const sheetText = (page) => page.eval(`return document.querySelector('${SHEET}')?.innerText ?? null;`);

async function screenshot(page, name) {
  await page.eval('await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))); return 1;');
  mkdirSync(paths.output, { recursive: true });
  const file = join(paths.output, `direct-sync-${name}.png`);
  await run('import', ['-window', 'root', file]);
  return file;
}

// The simulated phone as a child process, reporting each step as a line.
function phone(t, args) {
  const child = spawn(process.execPath, [join(paths.root, 'tools/phone-sim/phone-sim.cjs'), 'direct', ...args], { stdio: ['ignore', 'pipe', 'inherit'] });
  t.after(() => child.kill('SIGKILL'));
  const lines = [];
  const waiters = new Set();
  createInterface({ input: child.stdout }).on('line', (line) => {
    lines.push(line);
    for (const wake of [...waiters]) wake();
  });
  const exit = once(child, 'exit').then(([code]) => code);
  return {
    lines,
    exit,
    line(pattern, timeoutMs = 120000) {
      return new Promise((resolve, reject) => {
        const check = () => {
          const match = lines.map((line) => line.match(pattern)).find(Boolean);
          if (!match) return;
          waiters.delete(check);
          clearTimeout(timer);
          resolve(match);
        };
        const timer = setTimeout(() => {
          waiters.delete(check);
          reject(new Error(`the phone did not say ${pattern} (it said: ${lines.join(' | ')})`));
        }, timeoutMs);
        waiters.add(check);
        check();
      });
    },
  };
}

// Opens the sheet (or starts again in it) and shows a code; gives the screenshot with its QR code.
async function showCode(page, name, again = false) {
  if (again) await click(page, sheetButton('Sync again'));
  else {
    await click(page, PHONE_ACTION);
    await click(page, sheetButton('Show the code'));
  }
  await page.waitFor(`return !!document.querySelector('${SHEET} [role="img"][aria-label="Sync code for your phone to scan"]');`, 'the sync code', 30000);
  return screenshot(page, name);
}

async function sheetSays(page, text, timeoutMs = 120000) {
  await page.waitFor(`return document.querySelector('${SHEET}')?.innerText.includes(${JSON.stringify(text)}) ?? false;`, text, timeoutMs);
}

const sha256 = (path) => createHash('sha256').update(readFileSync(path)).digest('hex');

async function openVault(t, state) {
  const page = await startDirect(t);
  t.after(async () => {
    page.app.child.kill('SIGKILL');
    await page.app.exit;
  });
  await page.waitFor('return !!document.querySelector(\'[data-testid="desktop-screen"]\');', 'the page', 30000);
  await vaultOnDesktop(page, state);
  // The page finds the vault it did not know of at its next start.
  await page.eval('location.reload(); return 1;');
  await page.waitFor('return document.activeElement?.getAttribute("aria-label") === "Master password";', 'the unlock screen', 30000);
  await page.type(PASSWORD);
  await page.key('Return');
  await page.waitFor(`return !!document.querySelector('${PHONE_ACTION}');`, 'the open vault', 60000);
  return page;
}

test('the phone pushes its vault, then its edits and deletes, through the code on the screen; every failure ends with its text', async (t) => {
  const statePath = join(paths.output, 'direct-sync-phone.json');
  mkdirSync(paths.output, { recursive: true });
  const state = phoneVault.newVault({ seed: 31, docs: 2, docBytes: 3 * 1024 * 1024, now: Date.now() - 3_600_000 });
  writeFileSync(statePath, JSON.stringify(state));
  const page = await openVault(t, state);

  // The whole vault, 3 MiB documents included.
  const first = phone(t, ['--qr', await showCode(page, 'code'), '--state', statePath]);
  const [, applied] = await first.line(/^result (\d+) 0$/);
  await sheetSays(page, `${applied} changes from ${PHONE}.`);
  await screenshot(page, 'done');
  assert.equal(await first.exit, 0);
  assert.equal(Number(applied), Object.keys(state.items).length);
  const files = Object.values(state.items).reduce((n, item) => n + Object.keys(item.files).length, 0);
  assert.equal(first.lines.filter((line) => line.startsWith('served ')).length, files, 'every file the vault holds');
  await click(page, sheetButton('Done'));
  await page.waitFor(`return !document.querySelector('${SHEET}');`, 'the sheet to close');
  await page.waitFor('return document.body.innerText.includes("Bank");', 'the credentials in the browser', 30000);

  // Edits, deletes and a new 3 MiB document.
  const second = phone(t, ['--qr', await showCode(page, 'code-again'), '--state', statePath, '--edit', '3', '--delete', '2', '--add-docs', '1', '--doc-bytes', String(3 * 1024 * 1024)]);
  const [, changed] = await second.line(/^result (\d+) 0$/);
  assert.equal(Number(changed), 6);
  await sheetSays(page, `6 changes from ${PHONE}.`);
  await click(page, sheetButton('Done'));
  await page.waitFor('return document.body.innerText.includes("✎1");', 'the edited credentials in the browser', 30000);
  const barText = await page.eval('return document.querySelector(\'[data-testid="sync-bar"]\').innerText;');
  assert.match(barText, /6 items changed/);

  // Every way a phone can fail, each with a fresh code.
  const deviceId = (await call(page)('db_first', { sql: 'SELECT device_id FROM sync_vaults WHERE vault_id = ?', params: [state.vaultId] })).device_id;
  const failures = [
    ['other-vault', ['--fault', 'wrong-key'], /^failed other-vault$/],
    ['same-device', ['--fault', 'same-device', '--device-id', deviceId], /^failed same-device$/],
    ['needs-update', ['--fault', 'record-v2'], /^failed peer-needs-update$/],
    ['peer-needs-update', ['--fault', 'fail-needs-update'], /^sent needs-update$/],
    ['handshake', ['--fault', 'silent'], /^(closed|timeout)$/],
    ['closed', ['--fault', 'silent-after-handshake'], /^closed$/],
  ];
  for (const [index, [reason, args, phoneEnd]] of failures.entries()) {
    const peer = phone(t, ['--qr', await showCode(page, `code-${reason}`, index > 0), '--state', statePath, ...args]);
    await sheetSays(page, FAILURE[reason], 60000);
    await screenshot(page, `failed-${reason}`);
    await peer.line(phoneEnd, 60000);
  }
  await click(page, sheetButton('Close'));
  await page.waitFor(`return !document.querySelector('${SHEET}');`, 'the sheet to close');
});

test('a lock in the middle of the merge leaves the copy as it was and no staged file behind', async (t) => {
  const statePath = join(paths.output, 'direct-sync-lock.json');
  const state = phoneVault.newVault({ seed: 32, docs: 12, docBytes: 1024 * 1024, now: Date.now() - 3_600_000 });
  writeFileSync(statePath, JSON.stringify(state));
  const page = await openVault(t, state);
  const database = join(page.home.dataDir, 'vault.sqlite');
  const before = sha256(database);

  const peer = phone(t, ['--qr', await showCode(page, 'code-lock'), '--state', statePath]);
  await peer.line(/^served /);
  // File › Lock, as the user chooses it while the sheet is open.
  page.send('menu lock');
  await page.waitFor('return document.activeElement?.getAttribute("aria-label") === "Master password";', 'the lock screen', 30000);
  await peer.line(/^(failed locked|closed)$/, 60000);
  await sleep(500);
  assert.equal(sha256(database), before, 'the database is byte for byte what it was');
  const staging = join(page.home.dataDir, 'import-files');
  assert.deepEqual(existsSync(staging) ? readdirSync(staging) : [], []);
});

test('a vault of 10,000 items pushed whole completes without the connection being taken for dropped', async (t) => {
  const statePath = join(paths.output, 'direct-sync-large.json');
  const state = phoneVault.newVault({ seed: 33, items: 10_000, now: Date.now() - 3_600_000 });
  writeFileSync(statePath, JSON.stringify(state));
  const page = await openVault(t, state);
  const peer = phone(t, ['--qr', await showCode(page, 'code-large'), '--state', statePath]);
  await peer.line(/^result \d+ 0$/, 300000);
  await sheetSays(page, `${Object.keys(state.items).length} changes from ${PHONE}.`, 300000);
  assert.equal(await peer.exit, 0);
});
