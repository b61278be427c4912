import { useFakeHost } from '../../test/fakeHost';
import { DesktopDatabase, desktopImportCommands } from './desktopDatabase';
import { MIGRATIONS, runMigrations } from './migrations';

jest.mock('../host/ipc', () => jest.requireActual('../../test/fakeHost').fakeIpc);

const host = useFakeHost();
const db = new DesktopDatabase();

const TABLES = [
  'credentials',
  'documents',
  'emergency_cards',
  'executor_letters',
  'inbox_keys',
  'inbox_settings',
  'inbox_tombstones',
  'messages',
  'migrations',
  'notes',
  'records',
  'sync_applying',
  'sync_bases',
  'sync_conflicts',
  'sync_direct_devices',
  'sync_items',
  'sync_peers',
  'sync_published',
  'sync_vaults',
  'vaults',
];
const INDEXES = [
  'idx_credentials_vault_dedupe',
  'idx_credentials_vault_id',
  'idx_documents_vault_id',
  'idx_messages_vault_id',
  'idx_notes_vault_id',
  'idx_records_vault_kind',
];
const ITEM_TABLES = ['credentials', 'notes', 'documents', 'messages', 'records', 'emergency_cards', 'executor_letters'];

function schemaNames(type: string): string[] {
  return host
    .rows(`SELECT name FROM sqlite_master WHERE type = ? AND name NOT LIKE 'sqlite_%' ORDER BY name`, type)
    .map((row) => row.name as string);
}

async function migratedSession(): Promise<void> {
  await desktopImportCommands.begin();
  await runMigrations(db);
}

const VAULT = "INSERT INTO vaults (id, name, created_at, updated_at, salt, wrapped_dek, verification_token) VALUES (?, 'V', 't', 't', 's', 'w', 'v')";
const NOTE = "INSERT INTO notes (id, vault_id, title, encrypted_body, created_at, updated_at) VALUES (?, ?, 'n', 'b', 't', 't')";

function syncItems(): Record<string, unknown>[] {
  return host.rows('SELECT kind, item_id, rev, deleted FROM sync_items ORDER BY rev');
}

function clockOf(vaultId: string): string | null {
  return host.rows('SELECT clock FROM sync_vaults WHERE vault_id = ?', vaultId)[0]?.clock as string | null;
}

describe('runMigrations', () => {
  it('builds the whole schema from empty: 20 tables, 6 indexes, 23 triggers, versions 1 to 12', async () => {
    await migratedSession();
    expect(schemaNames('table')).toEqual(TABLES);
    expect(schemaNames('index')).toEqual(INDEXES);
    const triggers = schemaNames('trigger');
    expect(triggers).toHaveLength(23);
    expect(triggers).toEqual(
      expect.arrayContaining([
        'sync_vault_created',
        'sync_vault_deleted',
        ...ITEM_TABLES.flatMap((t) => ['insert', 'update', 'delete'].map((op) => `sync_rev_${t}_${op}`)),
      ]),
    );
    expect(host.rows('SELECT version FROM migrations ORDER BY version').map((r) => r.version)).toEqual(
      MIGRATIONS.map((m) => m.version),
    );
    expect(MIGRATIONS.map((m) => m.version)).toEqual([1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12]);
  });

  it('only reads the applied versions when nothing is missing, and makes their table where there is none', async () => {
    await migratedSession();
    const before = host.calls.length;
    await runMigrations(db);
    expect(host.calls.slice(before).map((c) => c.cmd)).toEqual(['db_all']);

    await desktopImportCommands.abort();
    await desktopImportCommands.begin(null, { fresh: true });
    const fresh = host.calls.length;
    await runMigrations(db);
    expect(host.calls.slice(fresh, fresh + 3).map((c) => c.cmd)).toEqual(['db_all', 'db_exec', 'db_all']);
    expect(host.rows('SELECT version FROM migrations ORDER BY version').map((r) => r.version)).toEqual(MIGRATIONS.map((m) => m.version));
  });

  it('brings a copy at version 10 up in one transaction per migration and gives existing vaults sync rows', async () => {
    host.writeLive((live) => {
      live.exec('CREATE TABLE migrations (version INTEGER PRIMARY KEY, applied_at TEXT NOT NULL);');
      for (const m of MIGRATIONS.filter((m) => m.version <= 10)) {
        live.exec(m.up);
        live.prepare('INSERT INTO migrations VALUES (?, ?)').run(m.version, 't');
      }
      live.prepare(VAULT).run('v1');
    });
    await desktopImportCommands.begin('v1');
    const before = host.calls.length;
    await runMigrations(db);
    const steps = host.calls.slice(before).map((c) => (c.cmd === 'db_transaction' ? (c.args as { action: string }).action : c.cmd));
    expect(steps).toEqual(['db_all', 'begin', 'db_exec', 'db_run', 'commit', 'begin', 'db_exec', 'db_run', 'commit']);
    const [sync] = host.rows('SELECT * FROM sync_vaults');
    expect(sync).toMatchObject({ vault_id: 'v1', enabled: 0, clock: null, sync_id: null });
    expect(sync?.device_id).toMatch(/^[0-9a-f]{32}$/);
  });

  it('rolls back a failing migration with its row and reports the host error', async () => {
    host.writeLive((live) => {
      live.exec('CREATE TABLE migrations (version INTEGER PRIMARY KEY, applied_at TEXT NOT NULL);');
      for (const m of MIGRATIONS.filter((m) => m.version <= 3)) {
        live.exec(m.up);
        live.prepare('INSERT INTO migrations VALUES (?, ?)').run(m.version, 't');
      }
      // Migration 4 adds this column; finding it there already makes the migration fail.
      live.exec('ALTER TABLE credentials ADD COLUMN dedupe_key TEXT');
    });
    await desktopImportCommands.begin();
    await expect(runMigrations(db)).rejects.toMatchObject({ name: 'DesktopDatabaseError', code: 'sqlite' });
    expect(host.rows('SELECT version FROM migrations').map((r) => r.version)).toEqual([1, 2, 3]);
    expect(schemaNames('index')).not.toContain('idx_credentials_vault_dedupe');
  });
});

describe('sync triggers', () => {
  beforeEach(async () => {
    await migratedSession();
    await db.runAsync(VAULT, 'v1');
  });

  it('gives a new vault a sync row with its own device id and sync off, and stamps nothing while off', async () => {
    await db.runAsync(NOTE, 'n1', 'v1');
    expect(host.rows('SELECT enabled, clock FROM sync_vaults WHERE vault_id = ?', 'v1')).toEqual([{ enabled: 0, clock: null }]);
    expect(syncItems()).toEqual([]);
  });

  it('stamps changes with now and a growing counter while sync is on', async () => {
    await db.runAsync('UPDATE sync_vaults SET enabled = 1');
    const device = host.rows('SELECT device_id FROM sync_vaults')[0]?.device_id as string;
    const before = Date.now();
    await db.runAsync(NOTE, 'n1', 'v1');
    const after = Date.now();
    const first = clockOf('v1') as string;
    expect(first).toMatch(new RegExp(`^\\d{13}-0000000000-${device}$`));
    const ms = Number(first.slice(0, 13));
    expect(ms).toBeGreaterThanOrEqual(before - 1);
    expect(ms).toBeLessThanOrEqual(after + 1);
    expect(syncItems()).toEqual([{ kind: 'notes', item_id: 'n1', rev: first, deleted: 0 }]);

    // Two changes within one statement share one "now": the same time, consecutive counters.
    await db.runAsync(NOTE, 'n2', 'v1');
    await db.runAsync("UPDATE notes SET title = 'x'");
    const [a, b] = syncItems().map((r) => r.rev as string);
    expect(a!.slice(0, 13)).toBe(b!.slice(0, 13));
    expect(Number(b!.slice(14, 24))).toBe(Number(a!.slice(14, 24)) + 1);
    expect(clockOf('v1')).toBe(b);
  });

  it.each([
    ['an hour ahead keeps its time and counts on', 3_600_000, true],
    ['two days ahead falls back to now', 2 * 86_400_000, false],
  ])('treats a clock %s', async (_what, ahead, keeps) => {
    const clockMs = String(Date.now() + ahead).padStart(13, '0');
    await db.runAsync(`UPDATE sync_vaults SET enabled = 1, clock = ? || '-0000000007-' || device_id`, clockMs);
    await db.runAsync(NOTE, 'n1', 'v1');
    const rev = clockOf('v1') as string;
    if (keeps) {
      expect(rev.slice(0, 24)).toBe(`${clockMs}-0000000008`);
    } else {
      expect(Number(rev.slice(0, 13))).toBeLessThan(Number(clockMs) - 86_400_000);
      expect(rev.slice(14, 24)).toBe('0000000000');
    }
  });

  it('stamps the one-per-vault card as singleton and a delete as deleted', async () => {
    await db.runAsync('UPDATE sync_vaults SET enabled = 1');
    await db.runAsync("INSERT INTO emergency_cards (id, vault_id, encrypted_data, created_at, updated_at) VALUES ('c1', 'v1', 'x', 't', 't')");
    await db.runAsync(NOTE, 'n1', 'v1');
    await db.runAsync("DELETE FROM notes WHERE id = 'n1'");
    expect(host.rows('SELECT kind, item_id, deleted FROM sync_items ORDER BY kind')).toEqual([
      { kind: 'emergency_cards', item_id: 'singleton', deleted: 0 },
      { kind: 'notes', item_id: 'n1', deleted: 1 },
    ]);
  });

  it('stays silent while sync_applying holds its row', async () => {
    await db.runAsync('UPDATE sync_vaults SET enabled = 1');
    await db.runAsync('INSERT INTO sync_applying (one) VALUES (1)');
    await db.runAsync(NOTE, 'n1', 'v1');
    expect(syncItems()).toEqual([]);
    expect(clockOf('v1')).toBeNull();
  });

  it('removes a deleted vault everywhere, and a re-added vault starts over with a new device id', async () => {
    await db.runAsync('UPDATE sync_vaults SET enabled = 1');
    const device = host.rows('SELECT device_id FROM sync_vaults')[0]?.device_id;
    await db.runAsync(NOTE, 'n1', 'v1');
    await db.runAsync("INSERT INTO sync_bases VALUES ('v1', 'p', 'notes', 'n1', 'r')");
    await db.runAsync("INSERT INTO sync_peers VALUES ('v1', 'p', NULL)");
    await db.runAsync("INSERT INTO sync_conflicts VALUES ('v1', 'notes', 'c', 'n1', NULL, 't')");
    await db.runAsync("INSERT INTO sync_published VALUES ('v1', 'notes', 'n1', 'r')");
    await db.runAsync("INSERT INTO sync_direct_devices VALUES ('v1', 'p', 'Phone', 't', 't')");
    await db.runAsync("DELETE FROM vaults WHERE id = 'v1'");
    for (const table of ['notes', 'sync_vaults', 'sync_items', 'sync_bases', 'sync_peers', 'sync_conflicts', 'sync_published', 'sync_direct_devices']) {
      expect([table, host.rows(`SELECT count(*) AS n FROM ${table}`)[0]?.n]).toEqual([table, 0]);
    }
    await db.runAsync(VAULT, 'v1');
    const [again] = host.rows('SELECT device_id, enabled FROM sync_vaults');
    expect(again?.enabled).toBe(0);
    expect(again?.device_id).not.toBe(device);
  });

  it('refuses an unknown record kind, a second card and a row of no vault', async () => {
    const record = "INSERT INTO records (id, vault_id, kind, label, encrypted_data, created_at, updated_at) VALUES (?, ?, ?, 'l', 'x', 't', 't')";
    await expect(db.runAsync(record, 'r1', 'v1', 'diary')).rejects.toMatchObject({ code: 'sqlite', message: expect.stringContaining('CHECK') });
    const card = "INSERT INTO emergency_cards (id, vault_id, encrypted_data, created_at, updated_at) VALUES (?, 'v1', 'x', 't', 't')";
    await db.runAsync(card, 'c1');
    await expect(db.runAsync(card, 'c2')).rejects.toMatchObject({ message: expect.stringContaining('UNIQUE') });
    await expect(db.runAsync(NOTE, 'n1', 'nope')).rejects.toMatchObject({ message: expect.stringContaining('FOREIGN KEY') });
  });
});
