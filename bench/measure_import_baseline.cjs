// The baseline of the import benchmark: what one native process does at best with the same backup.
// It reads a version-4 backup file line by line, derives the keys once, opens every frame with
// AES-256-GCM (Node's OpenSSL) and inserts the vault, its items and each file's stored text into a
// plain SQLite file (better-sqlite3) in one transaction. No passphrase check is skipped and no
// frame is left unauthenticated, so the work matches the desktop restore's.
//
//   node bench/measure_import_baseline.cjs BACKUP PASSPHRASE DB   → one JSON line {seconds, peakMb, ...}
'use strict';

const { createDecipheriv, createHmac, pbkdf2Sync, randomUUID } = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');

const Database = require(path.resolve(__dirname, '..', 'web', 'node_modules', 'better-sqlite3'));
const labels = loadLabels();

const CHUNK = 524_288;
const READ = 1 << 20;

// The labels module is TypeScript without imports; strip its types the simple way.
function loadLabels() {
  const ts = require(path.resolve(__dirname, '..', 'web', 'node_modules', 'typescript'));
  const source = fs.readFileSync(path.resolve(__dirname, '..', 'web', 'core', 'protocol', 'labels.ts'), 'utf8');
  const out = { exports: {} };
  new Function('module', 'exports', ts.transpileModule(source, { compilerOptions: { module: ts.ModuleKind.CommonJS } }).outputText)(out, out.exports);
  return out.exports;
}

function* lines(file) {
  const fd = fs.openSync(file, 'r');
  const buffer = Buffer.alloc(READ);
  let pending = [];
  try {
    for (;;) {
      const n = fs.readSync(fd, buffer, 0, READ, null);
      if (n === 0) break;
      let start = 0;
      for (let end = buffer.indexOf(10, start); end !== -1 && end < n; end = buffer.indexOf(10, start)) {
        pending.push(buffer.subarray(start, end));
        yield Buffer.concat(pending).toString('latin1').replace(/\r$/, '');
        pending = [];
        start = end + 1;
      }
      if (start < n) pending.push(Buffer.from(buffer.subarray(start, n)));
    }
    if (pending.length > 0) yield Buffer.concat(pending).toString('latin1');
  } finally {
    fs.closeSync(fd);
  }
}

function open(key, blob, aad) {
  const decipher = createDecipheriv('aes-256-gcm', key, blob.subarray(0, 12));
  decipher.setAAD(Buffer.from(aad, 'utf8'));
  decipher.setAuthTag(blob.subarray(blob.length - 16));
  return Buffer.concat([decipher.update(blob.subarray(12, blob.length - 16)), decipher.final()]);
}

const SCHEMA = `
CREATE TABLE vaults (id TEXT PRIMARY KEY, name TEXT NOT NULL, created_at TEXT NOT NULL, updated_at TEXT NOT NULL, salt TEXT NOT NULL, wrapped_dek TEXT NOT NULL, verification_token TEXT NOT NULL, biometric_enabled INTEGER NOT NULL DEFAULT 0);
CREATE TABLE credentials (id TEXT PRIMARY KEY, vault_id TEXT NOT NULL, label TEXT NOT NULL, category TEXT NOT NULL, encrypted_data TEXT NOT NULL, created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
CREATE TABLE notes (id TEXT PRIMARY KEY, vault_id TEXT NOT NULL, title TEXT NOT NULL, encrypted_body TEXT NOT NULL, category TEXT, created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
CREATE TABLE records (id TEXT PRIMARY KEY, vault_id TEXT NOT NULL, kind TEXT NOT NULL, label TEXT NOT NULL, category TEXT, encrypted_data TEXT NOT NULL, created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
CREATE TABLE documents (id TEXT PRIMARY KEY, vault_id TEXT NOT NULL, label TEXT NOT NULL, category TEXT NOT NULL, file_name TEXT NOT NULL, file_type TEXT NOT NULL, file_size INTEGER NOT NULL, encrypted_file_path TEXT NOT NULL, notes_encrypted TEXT, expires_on_encrypted TEXT, created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
CREATE TABLE messages (id TEXT PRIMARY KEY, vault_id TEXT NOT NULL, label TEXT NOT NULL, recipient TEXT, category TEXT NOT NULL, media_type TEXT NOT NULL, file_name TEXT NOT NULL, file_type TEXT NOT NULL, file_size INTEGER NOT NULL, duration INTEGER, encrypted_file_path TEXT NOT NULL, thumbnail_encrypted_path TEXT, notes_encrypted TEXT, open_on_encrypted TEXT, transcript_encrypted TEXT, created_at TEXT NOT NULL, updated_at TEXT NOT NULL);`;

function restore(file, passphrase, dbPath) {
  const sep = labels.BACKUP_SEPARATOR;
  const aad = (...fields) => ['BDVT', 4, ...fields].join(sep);
  const reader = lines(file);
  const headerLine = reader.next().value;
  const header = JSON.parse(`${headerLine}]}`);
  const salt = header.kdf.salt;
  const master = pbkdf2Sync(Buffer.from(passphrase, 'utf8'), Buffer.from(salt, 'base64'), header.kdf.iterations, 32, 'sha256');
  const subkey = (label) => createHmac('sha256', master).update(Buffer.concat([Buffer.from(label, 'ascii'), Buffer.from([1])])).digest();
  const key = subkey(labels.BACKUP_INFO_ENCRYPTION);
  const check = createHmac('sha256', subkey(labels.BACKUP_INFO_CHECK)).update(labels.BACKUP_CHECK_PREFIX + header.id).digest('base64');
  if (check !== header.check) throw new Error('wrong passphrase');
  const { manifest, payloads } = JSON.parse(open(key, Buffer.from(header.header, 'base64'), aad(labels.BACKUP_AAD_HEADER, header.id, header.kdf.name, header.kdf.iterations, salt)).toString('utf8'));

  fs.rmSync(dbPath, { force: true });
  const db = new Database(dbPath);
  db.exec(SCHEMA);
  const insert = (table, row) => db.prepare(`INSERT INTO ${table} (${Object.keys(row).join(', ')}) VALUES (${Object.keys(row).map(() => '?').join(', ')})`).run(...Object.values(row));
  const vaultId = manifest.vault.id ?? randomUUID();
  const now = new Date().toISOString();
  let frame = 0;
  let bytes = 0;
  db.transaction(() => {
    const v = manifest.vault;
    insert('vaults', { id: vaultId, name: v.name, created_at: now, updated_at: now, salt: v.salt, wrapped_dek: v.wrapped_dek, verification_token: v.verification_token, biometric_enabled: 0 });
    const credential = db.prepare('INSERT INTO credentials VALUES (?, ?, ?, ?, ?, ?, ?)');
    for (const c of manifest.credentials) credential.run(c.id, vaultId, c.label, c.category, c.encrypted_data, c.created_at, c.updated_at);
    for (const n of manifest.notes) insert('notes', { id: n.id, vault_id: vaultId, title: n.title, encrypted_body: n.encrypted_body, category: n.category, created_at: n.created_at, updated_at: n.updated_at });
    for (const r of manifest.records ?? []) insert('records', { id: r.id, vault_id: vaultId, kind: r.kind, label: r.label, category: r.category ?? null, encrypted_data: r.encrypted_data, created_at: r.created_at, updated_at: r.updated_at });
    const files = new Map();
    payloads.forEach((payload, index) => {
      const pieces = [];
      for (let chunk = 0; chunk < payload.chunks; chunk++) {
        const line = reader.next().value;
        const last = chunk === payload.chunks - 1 ? 1 : 0;
        pieces.push(open(key, Buffer.from(line.slice(1, -2), 'base64'), aad(labels.BACKUP_AAD_PIECE, header.id, frame, index, chunk, last)));
        frame += 1;
      }
      const text = Buffer.concat(pieces).toString('latin1');
      bytes += text.length;
      if (payload.key.endsWith('-thumb')) {
        files.set(payload.key, text);
        return;
      }
      const document = manifest.documents.find((d) => d.id === payload.key);
      if (document) {
        const d = document;
        insert('documents', { id: d.id, vault_id: vaultId, label: d.label, category: d.category, file_name: d.file_name, file_type: d.file_type, file_size: d.file_size, encrypted_file_path: text, notes_encrypted: d.notes_encrypted, expires_on_encrypted: d.expires_on_encrypted ?? null, created_at: d.created_at, updated_at: d.updated_at });
      } else {
        files.set(payload.key, text);
      }
    });
    for (const m of manifest.messages ?? []) {
      insert('messages', { id: m.id, vault_id: vaultId, label: m.label, recipient: m.recipient, category: m.category, media_type: m.media_type, file_name: m.file_name, file_type: m.file_type, file_size: m.file_size, duration: m.duration, encrypted_file_path: files.get(m.id), thumbnail_encrypted_path: files.get(`${m.id}-thumb`) ?? null, notes_encrypted: m.notes_encrypted, open_on_encrypted: m.open_on_encrypted ?? null, transcript_encrypted: m.transcript_encrypted ?? null, created_at: m.created_at, updated_at: m.updated_at });
    }
    const end = reader.next().value;
    if (open(key, Buffer.from(end.slice(1, -3), 'base64'), aad(labels.BACKUP_AAD_END, header.id, frame)).toString() !== 'END') throw new Error('bad end frame');
  })();
  db.close();
  const items = manifest.credentials.length + manifest.documents.length + manifest.notes.length + (manifest.messages ?? []).length + (manifest.records ?? []).length;
  return { items, payloadBytes: bytes };
}

const [file, passphrase, dbPath] = process.argv.slice(2);
const started = process.hrtime.bigint();
const result = restore(file, passphrase, dbPath);
const seconds = Number(process.hrtime.bigint() - started) / 1e9;
process.stdout.write(`${JSON.stringify({ seconds, peakMb: process.resourceUsage().maxRSS / 1024, ...result })}\n`);
