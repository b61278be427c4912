// e2e: own network
// e2e: long
// Syncing with the phone directly, as the user meets it: the sync bar's phone action opens the sheet,
// the code is shown, and the simulated phone reads it from a screenshot's QR code, connects over the
// namespace's own link, proves it holds the vault and pushes its records and files; the sheet tells
// what came across and the browser shows it. Then every way a phone can fail, and a lock in the
// middle of a merge. Clicks and key presses go through the X server.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { test } from 'node:test';

import { call, click, openVault, phone, screenshot, sheetButton, sheetSays, showCode, SHEET } from './lib/directSyncUi.mjs';
import { paths, sleep } from './lib/harness.mjs';

const require = createRequire(import.meta.url);
const phoneVault = require('../../tools/phone-sim/src/sync/phoneVault.ts');

const PHONE = "Ann's phone";
const sha256 = (path) => createHash('sha256').update(readFileSync(path)).digest('hex');
const FAILURE = {
  'other-vault': "Your phone doesn't have this vault open. Open the same vault on your phone, then try again.",
  'same-device': "Your phone and this computer can't sync with each other. Restore this vault here from a new phone backup, then try again.",
  'needs-update': 'Your phone has a newer Bryndlemar. Update the app here (Help › Check for updates…), then try again.',
  'peer-needs-update': 'Your phone needs a newer Bryndlemar. Update the app on your phone, then try again.',
  closed: "The connection dropped. Sync again to bring anything that didn't come across.",
};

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

  // Nothing new on the phone: the copy's file is left as it was, not rewritten by an import.
  const database = join(page.home.dataDir, 'vault.sqlite');
  const before = { hash: sha256(database), mtime: statSync(database).mtimeMs };
  const third = phone(t, ['--qr', await showCode(page, 'code-nothing'), '--state', statePath]);
  await third.line(/^result 0 0$/);
  await sheetSays(page, `Already up to date with ${PHONE}.`);
  await screenshot(page, 'nothing-new');
  assert.equal(await third.exit, 0);
  assert.deepEqual({ hash: sha256(database), mtime: statSync(database).mtimeMs }, before, 'vault.sqlite is untouched');
  assert.equal(existsSync(join(page.home.dataDir, 'vault.sqlite.importing')), false);
  await click(page, sheetButton('Done'));
  await page.waitFor(`return !document.querySelector('${SHEET}');`, 'the sheet to close');

  // Every way a phone can fail, each with a fresh code.
  const deviceId = (await call(page)('db_first', { sql: 'SELECT device_id FROM sync_vaults WHERE vault_id = ?', params: [state.vaultId] })).device_id;
  const failures = [
    ['other-vault', ['--fault', 'wrong-key'], /^failed other-vault$/],
    ['same-device', ['--fault', 'same-device', '--device-id', deviceId], /^failed same-device$/],
    ['needs-update', ['--fault', 'record-v2'], /^failed peer-needs-update$/],
    ['peer-needs-update', ['--fault', 'fail-needs-update'], /^sent needs-update$/],
    ['closed', ['--fault', 'silent-after-handshake'], /^closed$/],
  ];
  for (const [index, [reason, args, phoneEnd]] of failures.entries()) {
    const peer = phone(t, ['--qr', await showCode(page, `code-${reason}`, index > 0), '--state', statePath, ...args]);
    await sheetSays(page, FAILURE[reason], 60000);
    await screenshot(page, `failed-${reason}`);
    await peer.line(phoneEnd, 60000);
  }
  // A phone that connects and says nothing is let go after its handshake time; the code stays for another.
  const silent = phone(t, ['--qr', await showCode(page, 'code-silent', true), '--state', statePath, '--fault', 'silent']);
  await silent.line(/^closed$/, 60000);
  assert.ok(await page.eval(`return !!document.querySelector('${SHEET} [role="img"][aria-label="Sync code for your phone to scan"]');`), 'the code is still shown');
  await screenshot(page, 'silent-let-go');
  // 20 s after the code showed, a hint joins it and moves Cancel down; on a busy machine that came
  // between finding Cancel and clicking there. Once the hint shows, Cancel stays where it is.
  await page.waitFor(`return document.querySelector('${SHEET}')?.innerText.includes("Phone can't connect?");`, 'the hint under the code', 30000);
  await click(page, sheetButton('Cancel'));
  await page.waitFor(`return !document.querySelector('${SHEET}');`, 'the sheet to close');
});

test('a lock in the middle of the merge leaves the copy as it was and no staged file behind', async (t) => {
  const statePath = join(paths.output, 'direct-sync-lock.json');
  const state = phoneVault.newVault({ seed: 32, docs: 12, docBytes: 1024 * 1024, now: Date.now() - 3_600_000 });
  writeFileSync(statePath, JSON.stringify(state));
  const page = await openVault(t, state);
  const database = join(page.home.dataDir, 'vault.sqlite');
  const before = sha256(database);

  // The phone holds after its first file, so the desktop is inside its import when it locks.
  const peer = phone(t, ['--qr', await showCode(page, 'code-lock'), '--state', statePath, '--fault', 'hold-after-file']);
  await peer.line(/^served /);
  // File › Lock, as the user chooses it while the sheet is open.
  await page.act('menu lock');
  await page.waitFor('return !!document.querySelector(\'input[aria-label="Master password"]\') && !document.querySelector(\'[data-testid="sync-bar"]\');', 'the lock screen', 60000);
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

test('a PUSH of 64 MiB over a slow network keeps the phone hearing from the desktop until the counts', async (t) => {
  const statePath = join(paths.output, 'direct-sync-big-push.json');
  const state = phoneVault.newVault({ seed: 34, now: Date.now() - 3_600_000 });
  writeFileSync(statePath, JSON.stringify(state));
  const page = await openVault(t, state);
  // The body takes longer to come than the phone's idle allowance of 30 s: only the desktop's
  // pings while it joins and then reads it keep the phone from hanging up.
  const args = ['--push-bytes', String(64 * 1024 * 1024), '--push-ms', '40000'];
  const peer = phone(t, ['--qr', await showCode(page, 'code-big-push'), '--state', statePath, ...args]);
  const [, silence] = await peer.line(/^silence (\d+)$/, 300000);
  t.diagnostic(`the phone waited at most ${silence} ms for a byte from the desktop`);
  assert.equal(await peer.exit, 0, `the phone ended "${peer.lines.at(-1)}", after at most ${silence} ms without a byte`);
  assert.ok(peer.lines.includes(`pushed ${Object.keys(state.items).length} 67108864`), peer.lines.join(' | '));
  await sheetSays(page, `${Object.keys(state.items).length} changes from ${PHONE}.`);
  await screenshot(page, 'big-push-done');
});
