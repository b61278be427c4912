// The baseline of the sync benchmark: what one native process does at best with the same folder.
// It reads a device's snapshot and journals, opens each with AES-256-GCM (Node's OpenSSL), keeps
// the newest record of each item, checks and reads the payload of every document, and upserts the
// same rows, revisions and agreed bases into SQLite (better-sqlite3) in one transaction. Nothing is
// left unauthenticated and no row is skipped, so the work matches the desktop's pass.
'use strict';

const { createDecipheriv, createHash, createHmac } = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');

const Database = require(path.resolve(__dirname, '..', 'web', 'node_modules', 'better-sqlite3'));

// Columns of each kind in table order, and which hold files (never inside a record's row).
const KINDS = {
  credentials: { columns: ['id', 'vault_id', 'label', 'category', 'encrypted_data', 'dedupe_key', 'created_at', 'updated_at'], files: [], singleton: false },
  notes: { columns: ['id', 'vault_id', 'title', 'encrypted_body', 'category', 'created_at', 'updated_at'], files: [], singleton: false },
  documents: {
    columns: ['id', 'vault_id', 'label', 'category', 'file_name', 'file_type', 'file_size', 'encrypted_file_path', 'notes_encrypted', 'expires_on_encrypted', 'created_at', 'updated_at'],
    files: ['encrypted_file_path'],
    singleton: false,
  },
  messages: {
    columns: ['id', 'vault_id', 'label', 'recipient', 'category', 'media_type', 'file_name', 'file_type', 'file_size', 'duration', 'encrypted_file_path', 'thumbnail_encrypted_path', 'notes_encrypted', 'open_on_encrypted', 'transcript_encrypted', 'created_at', 'updated_at'],
    files: ['encrypted_file_path', 'thumbnail_encrypted_path'],
    singleton: false,
  },
  records: { columns: ['id', 'vault_id', 'kind', 'label', 'category', 'encrypted_data', 'created_at', 'updated_at'], files: [], singleton: false },
  emergency_cards: { columns: ['id', 'vault_id', 'encrypted_data', 'created_at', 'updated_at'], files: [], singleton: true },
  executor_letters: { columns: ['id', 'vault_id', 'encrypted_data', 'created_at', 'updated_at'], files: [], singleton: true },
};

function keysOf(dek, labels) {
  const prk = createHmac('sha256', Buffer.from(labels.SYNC_KEY_LABEL, 'utf8')).update(dek).digest();
  const expand = (info) => createHmac('sha256', prk).update(Buffer.concat([Buffer.from(info, 'utf8'), Buffer.from([1])])).digest();
  return { record: expand(labels.SYNC_INFO_RECORD), name: expand(labels.SYNC_INFO_NAME) };
}

function open(key, bytes, aad) {
  const decipher = createDecipheriv('aes-256-gcm', key, bytes.subarray(0, 12));
  decipher.setAAD(Buffer.from(aad, 'utf8'));
  decipher.setAuthTag(bytes.subarray(bytes.length - 16));
  return Buffer.concat([decipher.update(bytes.subarray(12, bytes.length - 16)), decipher.final()]);
}

/** The newest record of each item a device holds: its newest snapshot and the journals after it. */
function readDevice(folder, syncId, deviceId, keys, labels) {
  const dir = path.join(folder, 'Bryndlemar Sync', syncId, 'devices', deviceId);
  const numbers = { j: [], s: [] };
  for (const name of fs.readdirSync(dir)) {
    const match = /^([js])-(\d{10})\.bd$/.exec(name);
    if (match) numbers[match[1]].push(Number(match[2]));
  }
  const base = Math.max(0, ...numbers.s);
  const files = [...(base > 0 ? [['s', base, labels.SYNC_AAD_SNAPSHOT]] : []), ...numbers.j.filter((n) => n > base).sort((a, b) => a - b).map((n) => ['j', n, labels.SYNC_AAD_JOURNAL])];
  const kept = new Map();
  for (const [prefix, n, word] of files) {
    const bytes = fs.readFileSync(path.join(dir, `${prefix}-${String(n).padStart(10, '0')}.bd`));
    const records = JSON.parse(open(keys.record, bytes, `${labels.SYNC_AAD_LABEL}|1|${word}|${syncId}|${deviceId}|${n}`).toString('utf8'));
    for (const record of records) {
      const key = `${record.kind}/${record.itemId}`;
      const held = kept.get(key);
      if (!held || record.rev > held.rev) kept.set(key, record);
    }
  }
  return kept;
}

/** Only compares: every record at the revision the database holds. */
function unchanged(dbBytes, vaultId, records) {
  const db = new Database(dbBytes, { readonly: true });
  try {
    const held = new Map(db.prepare('SELECT kind, item_id, rev FROM sync_items WHERE vault_id = ?').all(vaultId).map((r) => [`${r.kind}/${r.item_id}`, r.rev]));
    for (const [key, record] of records) if (held.get(key) !== record.rev) return false;
    return true;
  } finally {
    db.close();
  }
}

/** Upserts every record that differs from what the database holds; gives the new database bytes. */
function apply(dbBytes, folder, syncId, vaultId, peerId, keys, records, now) {
  const db = new Database(dbBytes);
  try {
    const held = new Map(db.prepare('SELECT kind, item_id, rev FROM sync_items WHERE vault_id = ?').all(vaultId).map((r) => [`${r.kind}/${r.item_id}`, r.rev]));
    const upsert = {};
    const remove = {};
    for (const [kind, spec] of Object.entries(KINDS)) {
      const updates = spec.columns.filter((c) => c !== 'id').map((c) => `${c} = excluded.${c}`).join(', ');
      upsert[kind] = db.prepare(`INSERT INTO ${kind} (${spec.columns.join(', ')}) VALUES (${spec.columns.map(() => '?').join(', ')}) ON CONFLICT(${spec.singleton ? 'vault_id' : 'id'}) DO UPDATE SET ${updates}`);
      remove[kind] = db.prepare(`DELETE FROM ${kind} WHERE vault_id = ?${spec.singleton ? '' : ' AND id = ?'}`);
    }
    const revision = db.prepare('INSERT OR REPLACE INTO sync_items (vault_id, kind, item_id, rev, deleted) VALUES (?, ?, ?, ?, ?)');
    const base = db.prepare('INSERT OR REPLACE INTO sync_bases (vault_id, peer_id, kind, item_id, rev) VALUES (?, ?, ?, ?, ?)');
    let applied = 0;
    db.transaction(() => {
      db.prepare('INSERT OR IGNORE INTO sync_applying (one) VALUES (1)').run();
      for (const [key, record] of records) {
        if (held.get(key) === record.rev) continue;
        const spec = KINDS[record.kind];
        if (record.deleted) {
          remove[record.kind].run(...(spec.singleton ? [vaultId] : [vaultId, record.itemId]));
        } else {
          const row = { ...record.row };
          for (const [column, blob] of Object.entries(record.blobs)) {
            const name = createHmac('sha256', keys.name).update(blob.id, 'utf8').digest().subarray(0, 20).toString('base64url');
            const stored = fs.readFileSync(path.join(folder, 'Bryndlemar Sync', syncId, 'blobs', `${name}.bd`));
            if (createHash('sha256').update(stored).digest('hex') !== blob.id) throw new Error('payload does not match');
            row[column] = stored.toString('latin1');
          }
          upsert[record.kind].run(...spec.columns.map((c) => (c === 'vault_id' ? vaultId : c === 'id' && !spec.singleton ? record.itemId : (row[c] ?? null))));
        }
        revision.run(vaultId, record.kind, record.itemId, record.rev, record.deleted ? 1 : 0);
        base.run(vaultId, peerId, record.kind, record.itemId, record.rev);
        applied += 1;
      }
      db.prepare('INSERT OR REPLACE INTO sync_peers (vault_id, peer_id, last_sync_at) VALUES (?, ?, ?)').run(vaultId, peerId, new Date(now).toISOString());
      db.prepare('DELETE FROM sync_applying').run();
    })();
    return { bytes: db.serialize(), applied };
  } finally {
    db.close();
  }
}

module.exports = { keysOf, readDevice, unchanged, apply };
