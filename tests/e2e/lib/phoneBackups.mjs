// Backups written by the simulated phone inside the test process (one key derivation per seed, not
// per file), and what a restore put into the host's copy, read back and opened with the vault's key.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createDecipheriv, createHash } from 'node:crypto';
import { once } from 'node:events';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { basename, dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const require = createRequire(import.meta.url);
const sim = require('../../../tools/phone-sim/phone-sim.cjs');

export const { FAULTS, DEFAULT_PASSPHRASE } = sim;

/**
 * Writes backups ([{name, options}]) into dir in a process of their own, at low priority, while the
 * tests go on; resolves with a map from each name to what writeBackup gives.
 */
export function writeBackupsAside(dir, rows) {
  const script = join(dirname(fileURLToPath(import.meta.url)), 'writeBackups.cjs');
  const child = spawn('nice', ['-n', '10', process.execPath, script], { stdio: ['pipe', 'pipe', 'inherit'] });
  child.stdin.end(JSON.stringify(rows.map(({ name, options }) => ({ file: join(dir, name), options }))));
  let output = '';
  child.stdout.on('data', (chunk) => (output += chunk));
  return once(child, 'exit').then(([code]) => {
    if (code !== 0) throw new Error(`the simulated phone failed to write the backups (${code})`);
    return new Map(JSON.parse(output).map((written) => [basename(written.file), { name: basename(written.file), ...written }]));
  });
}

/** Writes a backup into dir; gives {file, name, passphrase, expected, expectation}. */
export function writeBackup(dir, name, options) {
  const file = join(dir, name);
  const written = sim.writeBackupFile(file, options);
  return { file, name, ...written };
}

// A sealed text of the vault: base64 of nonce, ciphertext and tag under the data key.
function open(dek, text) {
  const blob = Buffer.from(text, 'base64');
  const decipher = createDecipheriv('aes-256-gcm', dek, blob.subarray(0, 12));
  decipher.setAuthTag(blob.subarray(blob.length - 16));
  return Buffer.concat([decipher.update(blob.subarray(12, blob.length - 16)), decipher.final()]).toString('utf8');
}

const openOrNull = (dek, text) => (text === null ? null : open(dek, text));

// A stored file's text holds the file's bytes as base64, sealed.
function fileFacts(dek, text) {
  const bytes = Buffer.from(open(dek, text), 'base64');
  return { size: bytes.length, sha256: createHash('sha256').update(bytes).digest('hex') };
}

const byId = (rows) => [...rows].sort((a, b) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));

/**
 * Reads one vault of the host's copy through the page's host calls (`all` runs db_all) and checks
 * it against what the simulator wrote: every item, decrypted, and every file's bytes. Documents in
 * `skippedIds` must be absent.
 */
export async function expectVault(all, vaultId, expected, { skippedIds = [], name = expected.vaultName } = {}) {
  const dek = Buffer.from(expected.dek, 'base64');
  const rows = async (table) => byId(await all(`SELECT * FROM ${table} WHERE vault_id = ?`, [vaultId]));

  const [vault] = await all('SELECT id, name FROM vaults WHERE id = ?', [vaultId]);
  assert.deepEqual(vault, { id: vaultId, name });

  const credentials = await rows('credentials');
  assert.deepEqual(
    credentials.map((c) => ({ id: c.id, label: c.label, category: c.category, fields: JSON.parse(open(dek, c.encrypted_data)) })),
    byId(expected.credentials),
    'credentials',
  );
  const notes = await rows('notes');
  assert.deepEqual(
    notes.map((n) => ({ id: n.id, title: n.title, body: open(dek, n.encrypted_body), category: n.category })),
    byId(expected.notes),
    'notes',
  );
  const documents = await rows('documents');
  assert.deepEqual(
    documents.map((d) => ({
      id: d.id,
      label: d.label,
      fileName: d.file_name,
      notes: open(dek, d.notes_encrypted),
      expiresOn: openOrNull(dek, d.expires_on_encrypted),
      file: fileFacts(dek, d.encrypted_file_path),
    })),
    byId(expected.documents.filter((d) => !skippedIds.includes(d.id))),
    'documents and their files',
  );
  const messages = await rows('messages');
  assert.deepEqual(
    messages.map((m) => ({
      id: m.id,
      label: m.label,
      recipient: m.recipient,
      mediaType: m.media_type,
      notes: open(dek, m.notes_encrypted),
      openOn: openOrNull(dek, m.open_on_encrypted),
      file: fileFacts(dek, m.encrypted_file_path),
      thumbnail: m.thumbnail_encrypted_path === null ? null : fileFacts(dek, m.thumbnail_encrypted_path),
    })),
    byId(expected.messages),
    'messages and their files',
  );
  const records = await rows('records');
  assert.deepEqual(
    records.map((r) => ({ id: r.id, kind: r.kind, label: r.label, data: JSON.parse(open(dek, r.encrypted_data)) })),
    byId(expected.records),
    'records',
  );
  const [card] = await rows('emergency_cards');
  assert.deepEqual(card ? JSON.parse(open(dek, card.encrypted_data)) : null, expected.emergencyCard, 'emergency card');
  const [letter] = await rows('executor_letters');
  assert.equal(letter ? open(dek, letter.encrypted_data) : null, expected.executorLetter, 'executor letter');

  const count = credentials.length + notes.length + documents.length + messages.length + records.length;
  assert.equal(count, expected.itemCount - skippedIds.length, 'item count');
  return count;
}

/** The parts of the data folder that a failed import must leave as they were. */
export function storeState(dataDir) {
  const staged = join(dataDir, 'import-files');
  return {
    live: existsSync(join(dataDir, 'vault.sqlite')) ? readFileSync(join(dataDir, 'vault.sqlite')) : null,
    importing: existsSync(join(dataDir, 'vault.sqlite.importing')),
    staged: existsSync(staged) ? readdirSync(staged) : [],
  };
}

export function expectUnchanged(before, after, what) {
  assert.ok(after.live && before.live && after.live.equals(before.live), `${what}: vault.sqlite changed`);
  assert.equal(after.importing, false, `${what}: an import copy is left`);
  assert.deepEqual(after.staged, [], `${what}: staged files are left`);
}
