// The vault schema, shared with the phone so that rows, backups and sync records mean the same on
// both sides. On the desktop the migrations run only inside an import session, on the import copy.

import type { DesktopDatabase } from './desktopDatabase';
import { databaseChanged } from './generation';

export interface Migration {
  version: number;
  up: string;
}

const VAULT_FK = 'FOREIGN KEY (vault_id) REFERENCES vaults(id) ON DELETE CASCADE';

// Item tables whose changes the sync triggers stamp, in creation order, with their item id.
const SYNCED_TABLES: [table: string, itemId: (row: 'NEW' | 'OLD') => string][] = [
  ['credentials', (row) => `${row}.id`],
  ['notes', (row) => `${row}.id`],
  ['documents', (row) => `${row}.id`],
  ['messages', (row) => `${row}.id`],
  ['records', (row) => `${row}.id`],
  ['emergency_cards', () => `'singleton'`],
  ['executor_letters', () => `'singleton'`],
];

const NOW_MS = `CAST((julianday('now') - 2440587.5) * 86400000 AS INTEGER)`;
const CLOCK_MS = `CAST(substr(clock, 1, 13) AS INTEGER)`;
const CLOCK_COUNTER = `CAST(substr(clock, 15, 10) AS INTEGER)`;

// The next revision of a vault's hybrid clock: now with counter 0, unless the clock is at or ahead
// of now by at most a day, in which case its time stays and the counter grows.
const NEXT_REVISION = `CASE
      WHEN clock IS NULL OR ${NOW_MS} > ${CLOCK_MS} OR ${CLOCK_MS} - ${NOW_MS} > 86400000
        THEN printf('%013d-%010d-%s', ${NOW_MS}, 0, device_id)
      ELSE printf('%013d-%010d-%s', ${CLOCK_MS}, ${CLOCK_COUNTER} + 1, device_id)
    END`;

function revisionTrigger(table: string, itemId: (row: 'NEW' | 'OLD') => string, operation: 'insert' | 'update' | 'delete'): string {
  const row = operation === 'delete' ? 'OLD' : 'NEW';
  return `CREATE TRIGGER IF NOT EXISTS sync_rev_${table}_${operation}
AFTER ${operation.toUpperCase()} ON ${table} FOR EACH ROW
WHEN EXISTS (SELECT 1 FROM sync_vaults WHERE vault_id = ${row}.vault_id AND enabled = 1)
  AND NOT EXISTS (SELECT 1 FROM sync_applying)
BEGIN
  UPDATE sync_vaults SET clock = ${NEXT_REVISION}
  WHERE vault_id = ${row}.vault_id;
  INSERT OR REPLACE INTO sync_items (vault_id, kind, item_id, rev, deleted)
  VALUES (${row}.vault_id, '${table}', ${itemId(row)},
    (SELECT clock FROM sync_vaults WHERE vault_id = ${row}.vault_id), ${operation === 'delete' ? 1 : 0});
END;`;
}

const REVISION_TRIGGERS = SYNCED_TABLES.flatMap(([table, itemId]) =>
  (['insert', 'update', 'delete'] as const).map((operation) => revisionTrigger(table, itemId, operation)),
).join('\n');

export const MIGRATIONS: readonly Migration[] = [
  {
    version: 1,
    up: `
CREATE TABLE IF NOT EXISTS vaults (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  salt TEXT NOT NULL,
  wrapped_dek TEXT NOT NULL,
  verification_token TEXT NOT NULL,
  biometric_enabled INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS credentials (
  id TEXT PRIMARY KEY,
  vault_id TEXT NOT NULL,
  label TEXT NOT NULL,
  category TEXT NOT NULL,
  encrypted_data TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  ${VAULT_FK}
);
CREATE TABLE IF NOT EXISTS documents (
  id TEXT PRIMARY KEY,
  vault_id TEXT NOT NULL,
  label TEXT NOT NULL,
  category TEXT NOT NULL,
  file_name TEXT NOT NULL,
  file_type TEXT NOT NULL,
  file_size INTEGER NOT NULL,
  encrypted_file_path TEXT NOT NULL,
  notes_encrypted TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  ${VAULT_FK}
);
CREATE TABLE IF NOT EXISTS notes (
  id TEXT PRIMARY KEY,
  vault_id TEXT NOT NULL,
  title TEXT NOT NULL,
  encrypted_body TEXT NOT NULL,
  category TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  ${VAULT_FK}
);
CREATE INDEX IF NOT EXISTS idx_credentials_vault_id ON credentials(vault_id);
CREATE INDEX IF NOT EXISTS idx_documents_vault_id ON documents(vault_id);
CREATE INDEX IF NOT EXISTS idx_notes_vault_id ON notes(vault_id);`,
  },
  {
    version: 2,
    up: `
CREATE TABLE IF NOT EXISTS emergency_cards (
  id TEXT PRIMARY KEY,
  vault_id TEXT NOT NULL UNIQUE,
  encrypted_data TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  ${VAULT_FK}
);`,
  },
  {
    version: 3,
    up: `
CREATE TABLE IF NOT EXISTS messages (
  id TEXT PRIMARY KEY,
  vault_id TEXT NOT NULL,
  label TEXT NOT NULL,
  recipient TEXT,
  category TEXT NOT NULL,
  media_type TEXT NOT NULL,
  file_name TEXT NOT NULL,
  file_type TEXT NOT NULL,
  file_size INTEGER NOT NULL,
  duration INTEGER,
  encrypted_file_path TEXT NOT NULL,
  thumbnail_encrypted_path TEXT,
  notes_encrypted TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  ${VAULT_FK}
);
CREATE INDEX IF NOT EXISTS idx_messages_vault_id ON messages(vault_id);`,
  },
  {
    version: 4,
    up: `
ALTER TABLE credentials ADD COLUMN dedupe_key TEXT;
CREATE INDEX IF NOT EXISTS idx_credentials_vault_dedupe ON credentials(vault_id, dedupe_key);`,
  },
  {
    version: 5,
    up: `ALTER TABLE messages ADD COLUMN open_on_encrypted TEXT;`,
  },
  {
    version: 6,
    up: `
CREATE TABLE IF NOT EXISTS records (
  id TEXT PRIMARY KEY,
  vault_id TEXT NOT NULL REFERENCES vaults(id) ON DELETE CASCADE,
  kind TEXT NOT NULL CHECK (kind IN ('seed_phrase', 'subscription', 'professional_contact', 'asset_location', 'final_wishes', 'pet_care')),
  label TEXT NOT NULL,
  category TEXT,
  encrypted_data TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_records_vault_kind ON records(vault_id, kind);`,
  },
  {
    version: 7,
    up: `
CREATE TABLE IF NOT EXISTS executor_letters (
  id TEXT PRIMARY KEY,
  vault_id TEXT NOT NULL UNIQUE,
  encrypted_data TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  ${VAULT_FK}
);`,
  },
  {
    version: 8,
    up: `ALTER TABLE documents ADD COLUMN expires_on_encrypted TEXT;`,
  },
  {
    version: 9,
    up: `
CREATE TABLE IF NOT EXISTS inbox_keys (
  vault_id TEXT NOT NULL,
  key_id TEXT NOT NULL,
  public_key TEXT NOT NULL,
  wrapped_private_key TEXT NOT NULL,
  created_at TEXT NOT NULL,
  retired_at TEXT,
  PRIMARY KEY (vault_id, key_id),
  ${VAULT_FK}
);
CREATE TABLE IF NOT EXISTS inbox_settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS inbox_tombstones (
  vault_id TEXT NOT NULL,
  key_id TEXT NOT NULL,
  item_tag TEXT NOT NULL,
  filed_at TEXT NOT NULL,
  PRIMARY KEY (vault_id, key_id, item_tag),
  ${VAULT_FK}
);`,
  },
  {
    version: 10,
    up: `ALTER TABLE messages ADD COLUMN transcript_encrypted TEXT;`,
  },
  {
    version: 11,
    up: `
CREATE TABLE IF NOT EXISTS sync_vaults (
  vault_id TEXT PRIMARY KEY,
  device_id TEXT NOT NULL,
  sync_id TEXT,
  enabled INTEGER NOT NULL DEFAULT 0,
  envelope_counter INTEGER NOT NULL DEFAULT 0,
  clock TEXT,
  folder_token TEXT,
  folder_name TEXT,
  last_sync_at TEXT,
  last_full_sync_at TEXT,
  waiting INTEGER NOT NULL DEFAULT 0,
  last_problem TEXT,
  ${VAULT_FK}
);
CREATE TABLE IF NOT EXISTS sync_items (
  vault_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  item_id TEXT NOT NULL,
  rev TEXT NOT NULL,
  deleted INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (vault_id, kind, item_id)
);
CREATE TABLE IF NOT EXISTS sync_bases (
  vault_id TEXT NOT NULL,
  peer_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  item_id TEXT NOT NULL,
  rev TEXT NOT NULL,
  PRIMARY KEY (vault_id, peer_id, kind, item_id)
);
CREATE TABLE IF NOT EXISTS sync_peers (
  vault_id TEXT NOT NULL,
  peer_id TEXT NOT NULL,
  last_sync_at TEXT,
  PRIMARY KEY (vault_id, peer_id)
);
CREATE TABLE IF NOT EXISTS sync_conflicts (
  vault_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  item_id TEXT NOT NULL,
  of_item_id TEXT NOT NULL,
  row_json TEXT,
  created_at TEXT NOT NULL,
  PRIMARY KEY (vault_id, kind, item_id)
);
CREATE TABLE IF NOT EXISTS sync_published (
  vault_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  item_id TEXT NOT NULL,
  rev TEXT NOT NULL,
  PRIMARY KEY (vault_id, kind, item_id)
);
CREATE TABLE IF NOT EXISTS sync_applying (
  one INTEGER PRIMARY KEY CHECK (one = 1)
);
DELETE FROM sync_applying;
INSERT OR IGNORE INTO sync_vaults (vault_id, device_id) SELECT id, lower(hex(randomblob(16))) FROM vaults;
CREATE TRIGGER IF NOT EXISTS sync_vault_created
AFTER INSERT ON vaults FOR EACH ROW
BEGIN
  INSERT OR IGNORE INTO sync_vaults (vault_id, device_id) VALUES (NEW.id, lower(hex(randomblob(16))));
END;
CREATE TRIGGER IF NOT EXISTS sync_vault_deleted
AFTER DELETE ON vaults FOR EACH ROW
BEGIN
  DELETE FROM sync_items WHERE vault_id = OLD.id;
  DELETE FROM sync_bases WHERE vault_id = OLD.id;
  DELETE FROM sync_peers WHERE vault_id = OLD.id;
  DELETE FROM sync_conflicts WHERE vault_id = OLD.id;
  DELETE FROM sync_published WHERE vault_id = OLD.id;
END;
${REVISION_TRIGGERS}`,
  },
  {
    version: 12,
    up: `
CREATE TABLE IF NOT EXISTS sync_direct_devices (
  vault_id TEXT NOT NULL,
  peer_id TEXT NOT NULL,
  name TEXT NOT NULL,
  first_sync_at TEXT NOT NULL,
  last_sync_at TEXT NOT NULL,
  PRIMARY KEY (vault_id, peer_id),
  ${VAULT_FK}
);`,
  },
];

/** Applies every migration the database lacks, each with its bookkeeping row in one transaction. */
// The versions applied so far. The table is read first and made only where it is missing: most
// copies have it, and each statement is a round trip to the host.
async function appliedVersions(db: DesktopDatabase): Promise<Set<number>> {
  const read = async () => new Set((await db.getAllAsync<{ version: number }>('SELECT version FROM migrations ORDER BY version')).map((row) => row.version));
  try {
    return await read();
  } catch (error) {
    if (!/no such table/i.test(error instanceof Error ? error.message : String(error))) throw error;
  }
  await db.execAsync('CREATE TABLE IF NOT EXISTS migrations (version INTEGER PRIMARY KEY, applied_at TEXT NOT NULL);');
  return read();
}

export async function runMigrations(db: DesktopDatabase): Promise<void> {
  const applied = await appliedVersions(db);
  for (const migration of MIGRATIONS) {
    if (applied.has(migration.version)) continue;
    databaseChanged();
    await db.withTransactionAsync(async () => {
      await db.execAsync(migration.up);
      await db.runAsync('INSERT INTO migrations (version, applied_at) VALUES (?, ?)', migration.version, new Date().toISOString());
    });
  }
}
