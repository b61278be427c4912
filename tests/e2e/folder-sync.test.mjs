// Folder sync as the user meets it: a vault opened from the folder the simulated phone writes,
// through the setup screen and the real folder dialog (its test switch answering), then kept up to
// date with Sync while the phone edits, deletes, adds documents, changes the master password and
// the folder goes wrong in every way the sync bar tells of. Nothing is ever written into the folder.
// The program runs without WebDriver, whose session would end with the content process at a lock;
// every click and key press goes through the X server.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, lstatSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, renameSync, rmSync, statSync, symlinkSync, utimesSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join, relative } from 'node:path';
import { test } from 'node:test';
import { promisify } from 'node:util';

import { startDirect } from './lib/direct.mjs';
import { BAR, click, lock, openFromFolder, syncNow, SYNC_BUTTON, unlock, updatedText, waitForBar } from './lib/folderSyncUi.mjs';
import { freshHome, paths } from './lib/harness.mjs';

const run = promisify(execFile);
const require = createRequire(import.meta.url);
const sync = require('./lib/syncFolder.cjs');

const PASSWORD = 'correct horse battery staple';
const SYNC_ROOT = 'Bryndlemar Sync';
const LOADED = 'return !!document.querySelector("[data-desktop-list] [role=list]") && !document.querySelector("[data-desktop-list] [aria-label=Loading]");';
const TEXT = {
  updated: updatedText,
  stillComing: ' 1 item is still downloading and will come with the next Sync.',
  gone: "This vault's files aren't in the folder any more. Check that your cloud app is installed and signed in. Nothing here was deleted.",
  stillComingMany: (n) => ` ${n} items are still downloading and will come with the next Sync.`,
  tampered: "The files in the folder weren't made by your phone, so nothing here was changed.",
  needsUpdate: 'The sync folder needs a newer Bryndlemar. Update the desktop app first.',
  missing: 'Folder not found. If you moved or renamed it, choose it again.',
  passwordChanged: 'Your master password was changed on your phone. Type the new one to keep syncing.',
  wrongPassword: "That password didn't open this vault.",
};

// Holds the run's second payload copy for good, so that a lock comes in the middle of its import.
const HOLD_SECOND_PAYLOAD = `
  const handler = Object.getPrototypeOf(window.webkit.messageHandlers.bryndlemar);
  const send = handler.postMessage;
  let copies = 0;
  handler.postMessage = function (message) {
    if (message?.cmd === 'sync_folder_copy_out' && ++copies === 2) {
      window.__held = true;
      return new Promise(() => {});
    }
    return send.call(this, message);
  };
  return 1;`;

// Every entry of the folder with its kind, size, time and content: any write would change it.
function treeHash(dir) {
  const hash = createHash('sha256');
  const walk = (path) => {
    for (const name of readdirSync(path).sort()) {
      const full = join(path, name);
      const info = lstatSync(full);
      hash.update(`${relative(dir, full)}\0${info.mode}\0${info.size}\0${info.mtimeMs}\0`);
      if (info.isDirectory()) walk(full);
      else if (info.isFile()) hash.update(readFileSync(full));
    }
  };
  walk(dir);
  return hash.digest('hex');
}

const call = (page) => async (cmd, args = {}) => {
  const reply = await page.eval(
    `return await window.webkit.messageHandlers.bryndlemar.postMessage({ cmd: ${JSON.stringify(cmd)}, args: ${JSON.stringify(JSON.stringify(args))} });`,
  );
  if (reply && 'err' in reply) throw reply.err;
  return reply.ok;
};

async function screenshot(page, name) {
  await page.eval('await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))); return 1;');
  mkdirSync(paths.output, { recursive: true });
  await run('import', ['-window', 'root', join(paths.output, `folder-sync-${name}.png`)]);
}

const barText = (page) => page.eval(`return document.querySelector('${BAR}')?.innerText.replace(/[\\uE000-\\uF8FF]/g, '').trim() ?? null;`);

const rows = (page) => page.eval('return [...document.querySelectorAll("[data-desktop-list] [role=list] [role=button]")].map((b) => b.getAttribute("aria-label"));');

async function openSection(page, name) {
  await click(page, `[aria-label="Kinds of items"] [role="button"][aria-label^="${name},"]`);
  await page.waitFor(`return document.querySelector("[data-desktop-list] [role=heading]")?.textContent.startsWith(${JSON.stringify(name.toUpperCase())});`, `the ${name} section`);
  await page.waitFor(LOADED, 'the list');
}

test('a vault opened from its sync folder follows the phone, tells every problem, and never writes the folder', async (t) => {
  const scratch = mkdtempSync(join(tmpdir(), 'bd-e2e-folder-'));
  t.after(() => rmSync(scratch, { recursive: true, force: true }));
  const folder = { dir: join(scratch, 'Cloud'), state: join(scratch, 'phone.json') };
  const first = sync.runFolder({ ...folder, seed: 23, items: 4, docs: 2, docBytes: 60_000, vaultName: 'Family', faults: ['blob-missing'] });
  const late = first.runs[0].blobFaultItem;
  let vault = sync.phoneVault(folder.state);

  const home = freshHome(t);
  const page = await startDirect(t, { home, env: { BRYNDLEMAR_TEST_DIALOG_ANSWER: folder.dir } });
  const host = call(page);
  let tree = treeHash(folder.dir);
  const untouched = (what) => assert.equal(treeHash(folder.dir), tree, `nothing was written into the folder (${what})`);
  const phone = (options) => {
    const result = sync.runFolder({ ...folder, ...options });
    vault = sync.phoneVault(folder.state);
    tree = treeHash(folder.dir);
    return result;
  };

  // The setup screen: open from the folder with the master password.
  await openFromFolder(page, PASSWORD, { onTyped: () => screenshot(page, 'setup') });
  assert.deepEqual(JSON.parse(readFileSync(join(home.dataDir, 'sync-folders.json'), 'utf8')), [folder.dir]);
  untouched('opening');

  // The vault opened unlocked and its first run came at once; one payload is still on its way.
  await waitForBar(page, TEXT.updated(vault.items.length - 1) + TEXT.stillComing);
  assert.deepEqual(await sync.differences(host, { ...vault, items: vault.items.filter((item) => item.key !== late) }), []);
  const credentials = vault.items.filter((item) => item.kind === 'credentials' && !item.deleted);
  await page.waitFor(`return document.querySelectorAll("[data-desktop-list] [role=list] [role=button]").length === ${credentials.length};`, 'the passwords');
  assert.deepEqual((await rows(page)).map((label) => label.split(',')[0]).sort(), credentials.map((item) => item.row.label).sort());
  await screenshot(page, 'first-run');
  untouched('the first run');

  // The cloud app takes the envelopes away for a while: the bar says so and nothing goes.
  const envelopes = readdirSync(join(folder.dir, SYNC_ROOT, vault.syncId, 'devices')).map((device) => join(folder.dir, SYNC_ROOT, vault.syncId, 'devices', device, 'vault.bd'));
  const held = envelopes.map((path) => [path, readFileSync(path)]);
  for (const path of envelopes) rmSync(path);
  tree = treeHash(folder.dir);
  await syncNow(page, TEXT.gone);
  assert.equal(await page.eval('return document.querySelector(\'[data-testid="sync-bar"] [role="alert"]\')?.textContent;'), TEXT.gone);
  await screenshot(page, 'files-gone');
  untouched('gone');
  for (const [path, bytes] of held) writeFileSync(path, bytes);
  tree = treeHash(folder.dir);

  // The phone edits, deletes and adds documents; the run is locked half-way, in its import, and
  // leaves the copy as it was with nothing staged behind.
  const changed = phone({ edit: 3, delete: 2, addDocs: 2, docBytes: 80_000 });
  const copy = () => ['vault.sqlite', 'vault.sqlite-wal'].map((name) => join(home.dataDir, name)).map((path) => (existsSync(path) ? readFileSync(path) : null));
  const before = copy();
  await page.eval(HOLD_SECOND_PAYLOAD);
  await click(page, SYNC_BUTTON);
  await page.waitFor('return window.__held === true;', 'the run half-way', 30000);
  assert.ok(existsSync(join(home.dataDir, 'vault.sqlite.importing')), 'the run is inside its import');
  await lock(page);
  assert.deepEqual(copy(), before, 'the vault copy is byte-identical');
  assert.equal(existsSync(join(home.dataDir, 'vault.sqlite.importing')), false);
  assert.deepEqual(existsSync(join(home.dataDir, 'import-files')) ? readdirSync(join(home.dataDir, 'import-files')) : [], [], 'no staged files');
  untouched('the lock');

  // Unlocked again, the bar's own run brings it all; the late payload arrives with it.
  await unlock(page, PASSWORD);
  await waitForBar(page, TEXT.updated(1 + changed.edited.length + changed.deleted.length + changed.added.length));
  assert.deepEqual(await sync.differences(host, vault), []);
  await openSection(page, 'Documents');
  const documents = vault.items.filter((item) => item.kind === 'documents' && !item.deleted).map((item) => item.row.label);
  await page.waitFor(`return document.querySelectorAll("[data-desktop-list] [role=list] [role=button]").length === ${documents.length};`, 'the documents');
  assert.deepEqual((await rows(page)).map((label) => label.split(',')[0]).sort(), [...documents].sort());
  assert.ok(documents.includes('New document 6') && documents.includes('New document 7'), documents.join());
  await screenshot(page, 'changes');
  untouched('the second run');

  // Nothing new in the folder: the run writes nothing, the copy's own file included.
  const unchanged = { bytes: copy(), mtime: statSync(join(home.dataDir, 'vault.sqlite')).mtimeMs };
  await syncNow(page, TEXT.updated(0));
  assert.deepEqual({ bytes: copy(), mtime: statSync(join(home.dataDir, 'vault.sqlite')).mtimeMs }, unchanged, 'vault.sqlite is untouched');

  // Envelopes another program wrote.
  phone({ faults: ['mac'] });
  await syncNow(page, TEXT.tampered);
  await screenshot(page, 'tampered');
  untouched('tampered');
  phone({});
  await syncNow(page, TEXT.updated(0));

  // A second device already runs a newer program.
  const newer = phone({ device: 1, faults: ['envelope-v2'] });
  await syncNow(page, TEXT.needsUpdate);
  await screenshot(page, 'needs-update');
  untouched('needs update');
  rmSync(join(folder.dir, SYNC_ROOT, vault.syncId, 'devices', newer.deviceId), { recursive: true });
  tree = treeHash(folder.dir);
  await syncNow(page, TEXT.updated(0));

  // The folder moved away, then came back and was chosen again.
  renameSync(folder.dir, `${folder.dir}-moved`);
  await syncNow(page, TEXT.missing);
  await page.waitFor(`return !!document.querySelector('${BAR} [role="button"][aria-label="Choose the folder again"]');`, 'the button to choose again');
  await screenshot(page, 'folder-missing');
  renameSync(`${folder.dir}-moved`, folder.dir);
  untouched('missing');
  await click(page, `${BAR} [role="button"][aria-label="Choose the folder again"]`);
  await waitForBar(page, TEXT.updated(0));
  assert.equal(await page.eval(`return !!document.querySelector('${BAR} [role="button"][aria-label="Choose the folder again"]');`), false);

  // The master password changed on the phone: the prompt takes the new one.
  phone({ password: 'a brand new passphrase', edit: 1 });
  await click(page, SYNC_BUTTON);
  await page.waitFor('return document.activeElement?.getAttribute("aria-label") === "New master password";', 'the new password prompt', 60000);
  assert.ok((await barText(page)).includes(TEXT.passwordChanged));
  assert.equal(await page.eval(`return document.querySelector('${SYNC_BUTTON}').getAttribute('aria-disabled');`), 'true');
  await page.type('not it');
  await page.key('Return');
  await waitForBar(page, TEXT.wrongPassword);
  await screenshot(page, 'password-changed');
  await page.key('ctrl+a');
  await page.type('a brand new passphrase');
  await page.key('Return');
  await waitForBar(page, TEXT.updated(1));
  assert.equal(await page.eval('return !!document.querySelector(\'input[aria-label="New master password"]\');'), false);
  assert.deepEqual(await sync.differences(host, vault), []);
  await screenshot(page, 'password-adopted');
  untouched('the new password');

  // From now on the vault unlocks with the new password, and the old one no longer opens it.
  await lock(page);
  await page.type(PASSWORD);
  await page.key('Return');
  await page.waitFor('return [...document.querySelectorAll(\'[role="alert"]\')].some((e) => e.textContent.startsWith("That password isn\'t right."));', 'the old password refused', 30000);
  await page.key('ctrl+a');
  await page.type('a brand new passphrase');
  await page.key('Return');
  await waitForBar(page, TEXT.updated(0));
  untouched('the unlock with the new password');
});

test('a journal the phone seals again while the vault is locked, at the same size and time, is taken by the run after the unlock', async (t) => {
  const scratch = mkdtempSync(join(tmpdir(), 'bd-e2e-folder-'));
  t.after(() => rmSync(scratch, { recursive: true, force: true }));
  const folder = { dir: join(scratch, 'Cloud'), state: join(scratch, 'phone.json') };
  const first = sync.runFolder({ ...folder, seed: 31, items: 4, docs: 1, docBytes: 40_000, vaultName: 'Family' });
  const vault = sync.phoneVault(folder.state);
  const home = freshHome(t);
  const page = await startDirect(t, { home, env: { BRYNDLEMAR_TEST_DIALOG_ANSWER: folder.dir } });
  const host = call(page);
  await openFromFolder(page, PASSWORD);
  await waitForBar(page, TEXT.updated(vault.items.length));
  await syncNow(page, TEXT.updated(0));
  // The run that found nothing new leaves its note in local storage for the fresh page the lock
  // ends in, with no sync id or folder in it.
  const noteOf = `return localStorage.getItem(${JSON.stringify(`bryndlemar_settled_sync:${vault.vaultId}`)});`;
  await page.waitFor(noteOf.replace('return ', 'return null !== '), 'the note of the run that found nothing new', 10000);
  const note = await page.eval(noteOf);
  assert.deepEqual([vault.syncId, folder.dir].filter((text) => note.includes(text)), []);

  await lock(page);
  const journal = join(folder.dir, SYNC_ROOT, vault.syncId, 'devices', first.deviceId, 'j-0000000001.bd');
  const before = statSync(journal);
  const resealed = sync.resealJournal(folder.state, folder.dir, first.deviceId, 1);
  const after = statSync(journal);
  assert.deepEqual([after.size, Math.round(after.mtimeMs)], [before.size, Math.round(before.mtimeMs)]);
  await unlock(page, PASSWORD);
  await waitForBar(page, TEXT.updated(1));
  assert.deepEqual(await host('db_all', { sql: 'SELECT label FROM credentials WHERE id = ?', params: [resealed.itemId] }), [{ label: resealed.label }]);
  // The note that no longer held gave way to one of this run's.
  await page.waitFor(`const note = ${noteOf.replace('return ', '')} return note !== null && note !== ${JSON.stringify(note)};`, 'a note of the run after the unlock', 10000);
  await screenshot(page, 'resealed');
});

test('entries that lead out of the folder are passed over like files of another program: the rest arrives, and nothing outside is read', async (t) => {
  const scratch = mkdtempSync(join(tmpdir(), 'bd-e2e-folder-'));
  t.after(() => rmSync(scratch, { recursive: true, force: true }));
  const folder = { dir: join(scratch, 'Cloud'), state: join(scratch, 'phone.json') };
  sync.runFolder({ ...folder, seed: 29, items: 3, docs: 1, docBytes: 40_000, vaultName: 'Family' });
  let vault = sync.phoneVault(folder.state);
  const phone = (options) => {
    const result = sync.runFolder({ ...folder, ...options });
    vault = sync.phoneVault(folder.state);
    return result;
  };

  const home = freshHome(t);
  const page = await startDirect(t, { home, env: { BRYNDLEMAR_TEST_DIALOG_ANSWER: folder.dir } });
  const host = call(page);
  await openFromFolder(page, PASSWORD);
  await waitForBar(page, TEXT.updated(vault.items.length));

  // A journal and a payload moved out of the folder and linked back from where they were, and a
  // device of links only: were any of them read, a document would arrive that must not.
  const outside = join(scratch, 'outside');
  mkdirSync(outside);
  const linkOut = (path, name) => {
    renameSync(path, join(outside, name));
    symlinkSync(join(outside, name), path);
  };
  const devices = join(folder.dir, SYNC_ROOT, vault.syncId, 'devices');
  const journaled = phone({ addDocs: 1 });
  linkOut(join(devices, journaled.deviceId, `j-${String(journaled.runs[0].journal).padStart(10, '0')}.bd`), 'journal');
  const paid = phone({ addDocs: 1 });
  linkOut(sync.payloadFiles(folder.state, folder.dir, paid.added[0])[0], 'payload');
  mkdirSync(join(devices, 'd'.repeat(32)));
  symlinkSync(join(outside, 'journal'), join(devices, 'd'.repeat(32), 'vault.bd'));
  symlinkSync(join(outside, 'journal'), join(devices, 'd'.repeat(32), 'j-0000000001.bd'));
  // Ordinary changes beside them.
  const ordinary = phone({ addDocs: 2 });
  // A read of a target would move its access time on (relatime moves it for any read of a file
  // whose access time is older than its change).
  const day = 86_400;
  const targets = ['journal', 'payload'].map((name) => join(outside, name));
  for (const target of targets) utimesSync(target, Date.now() / 1000 - 2 * day, Date.now() / 1000 - day);
  const accessed = () => targets.map((target) => statSync(target).atimeMs);
  const before = accessed();

  await syncNow(page, TEXT.updated(2) + TEXT.stillComingMany(3));
  await screenshot(page, 'links-out');
  const away = new Set([journaled.added[0], paid.added[0]]);
  assert.deepEqual(await sync.differences(host, { ...vault, items: vault.items.filter((item) => !away.has(item.key)) }), []);
  const ids = [...away].map((key) => key.split('/')[1]);
  assert.deepEqual(await host('db_all', { sql: 'SELECT id FROM documents WHERE id IN (?, ?)', params: ids }), []);
  assert.equal(ordinary.added.length, 2);
  assert.deepEqual(accessed(), before, 'nothing outside the folder was read');
});
