// What a vault's sync remembers inside the vault database: whether sync is on, the device and sync
// ids, the clock, the folder, each item's revision, the revisions agreed with each peer and the
// conflict copies. The desktop writes only inside an import session.

import { getDatabase } from '../../core/database/handle';
import { cheapSteps, handBack, sliceIsUp } from '../../core/pacing';
import type { BatchWrite, DesktopDatabase, Row } from '../../core/database/desktopDatabase';
import { SINGLETON_ID, SYNC_KINDS, SYNC_KIND_SPECS, isSyncKind, syncKey, type SyncKind } from './kinds';
import { isRev, isTooFarAhead, makeRev, MAX_CLOCK_DRIFT_MS, revDevice, tick } from './revisions';

export interface SyncVaultState {
  vaultId: string;
  deviceId: string;
  syncId: string | null;
  enabled: boolean;
  envelopeCounter: number;
  clock: string | null;
  folderToken: string | null;
  folderName: string | null;
  lastSyncAt: string | null;
  lastFullSyncAt: string | null;
  waiting: number;
  lastProblem: string | null;
}

export interface SyncItem {
  key: string;
  kind: SyncKind;
  itemId: string;
  rev: string;
  deleted: boolean;
  conflictOf: string | null;
  row: Record<string, unknown> | null;
}

export interface FolderRef {
  token: string;
  name: string;
}

export interface VaultKeyMaterial {
  salt: string;
  wrappedDek: string;
  verificationToken: string;
}

interface SyncVaultRow {
  vault_id: string;
  device_id: string;
  sync_id: string | null;
  enabled: number;
  envelope_counter: number;
  clock: string | null;
  folder_token: string | null;
  folder_name: string | null;
  last_sync_at: string | null;
  last_full_sync_at: string | null;
  waiting: number;
  last_problem: string | null;
}

// Rows per multi-row statement, well under SQLite's limit of bound values.
const ROWS_PER_STATEMENT = 400;

function toState(row: SyncVaultRow): SyncVaultState {
  return {
    vaultId: row.vault_id,
    deviceId: row.device_id,
    syncId: row.sync_id,
    enabled: row.enabled === 1,
    envelopeCounter: row.envelope_counter,
    clock: row.clock,
    folderToken: row.folder_token,
    folderName: row.folder_name,
    lastSyncAt: row.last_sync_at,
    lastFullSyncAt: row.last_full_sync_at,
    waiting: row.waiting,
    lastProblem: row.last_problem,
  };
}

function readState(db: DesktopDatabase, vaultId: string): Promise<SyncVaultRow | null> {
  return db.getFirstAsync<SyncVaultRow>('SELECT * FROM sync_vaults WHERE vault_id = ?', vaultId);
}

/** `rows` as one multi-row statement per slice: `head` then "(?, …)" per row. */
async function slicedWrites(head: string, tail: string, rows: readonly (string | number | null)[][]): Promise<BatchWrite[]> {
  const writes: BatchWrite[] = [];
  for (let start = 0; start < rows.length; start += ROWS_PER_STATEMENT) {
    const slice = rows.slice(start, start + ROWS_PER_STATEMENT);
    const placeholders = slice.map((row) => `(${row.map(() => '?').join(', ')})`).join(', ');
    writes.push({ sql: `${head} ${placeholders}${tail}`, params: slice.flat() });
    if (sliceIsUp()) await handBack();
  }
  return writes;
}

/** Runs `rows` through one multi-row statement per slice: `head` then "(?, …)" per row. */
export async function runInSlices(db: DesktopDatabase, head: string, tail: string, rows: readonly (string | number | null)[][]): Promise<void> {
  for (const { sql, params } of await slicedWrites(head, tail, rows)) await db.runAsync(sql, params);
}

export async function getSyncVault(vaultId: string): Promise<SyncVaultState | null> {
  const row = await readState(await getDatabase(), vaultId);
  return row ? toState(row) : null;
}

/** Gives the vault a sync id and stamps every item that has no revision yet with one new revision. */
export async function turnOnSync(vaultId: string, syncId: string, now: number = Date.now()): Promise<SyncVaultState> {
  const db = await getDatabase();
  await db.withTransactionAsync(async () => {
    const state = await readState(db, vaultId);
    if (!state) throw new Error('No sync state for this vault');
    const clock = tick(state.clock, now, state.device_id);
    await db.runAsync('UPDATE sync_vaults SET enabled = 1, sync_id = ?, clock = ? WHERE vault_id = ?', syncId, clock, vaultId);
    for (const kind of SYNC_KINDS) {
      const itemId = SYNC_KIND_SPECS[kind].singleton ? `'${SINGLETON_ID}'` : 't.id';
      await db.runAsync(
        `INSERT INTO sync_items (vault_id, kind, item_id, rev, deleted)
         SELECT t.vault_id, '${kind}', ${itemId}, ?, 0 FROM ${kind} t
         WHERE t.vault_id = ? AND NOT EXISTS (
           SELECT 1 FROM sync_items s WHERE s.vault_id = t.vault_id AND s.kind = '${kind}' AND s.item_id = ${itemId})`,
        clock,
        vaultId,
      );
    }
  });
  return (await getSyncVault(vaultId)) as SyncVaultState;
}

/** Turns sync off and forgets every per-item and per-peer record; device id, clock, counter and copies stay. */
export async function turnOffSync(vaultId: string): Promise<void> {
  const db = await getDatabase();
  await db.withTransactionAsync(async () => {
    await db.runAsync(
      `UPDATE sync_vaults SET enabled = 0, sync_id = NULL, folder_token = NULL, folder_name = NULL,
         last_sync_at = NULL, last_full_sync_at = NULL, waiting = 0, last_problem = NULL WHERE vault_id = ?`,
      vaultId,
    );
    for (const table of ['sync_items', 'sync_bases', 'sync_peers', 'sync_direct_devices', 'sync_published']) {
      await db.runAsync(`DELETE FROM ${table} WHERE vault_id = ?`, vaultId);
    }
  });
}

export async function setSyncFolder(vaultId: string, folder: FolderRef | null): Promise<void> {
  const db = await getDatabase();
  await db.runAsync(
    'UPDATE sync_vaults SET folder_token = ?, folder_name = ?, last_problem = NULL, waiting = 0 WHERE vault_id = ?',
    folder?.token ?? null,
    folder?.name ?? null,
    vaultId,
  );
}

/** Inserts the row of a vault opened from a folder; the schema's trigger adds its sync row. */
export async function createLinkedVaultRow(vault: { id: string; name: string } & VaultKeyMaterial): Promise<void> {
  const db = await getDatabase();
  const now = new Date().toISOString();
  await db.runAsync(
    `INSERT INTO vaults (id, name, created_at, updated_at, salt, wrapped_dek, verification_token, biometric_enabled)
     VALUES (?, ?, ?, ?, ?, ?, ?, 0)`,
    vault.id,
    vault.name,
    now,
    now,
    vault.salt,
    vault.wrappedDek,
    vault.verificationToken,
  );
}

/** Takes over key material from an envelope; the envelope counter only ever rises. */
export async function adoptVaultKeys(vaultId: string, material: VaultKeyMaterial, counter: number): Promise<void> {
  const db = await getDatabase();
  await db.withTransactionAsync(async () => {
    await db.runAsync(
      'UPDATE vaults SET salt = ?, wrapped_dek = ?, verification_token = ?, updated_at = ? WHERE id = ?',
      material.salt,
      material.wrappedDek,
      material.verificationToken,
      new Date().toISOString(),
      vaultId,
    );
    await db.runAsync('UPDATE sync_vaults SET envelope_counter = MAX(envelope_counter, ?) WHERE vault_id = ?', counter, vaultId);
  });
}

/** Records a finished run; the last full sync is a run that left nothing waiting. */
export async function recordSyncRun(vaultId: string, run: { at: string; waiting: number; problem?: null }): Promise<void> {
  const db = await getDatabase();
  await db.runAsync(
    `UPDATE sync_vaults SET last_sync_at = ?, waiting = ?, last_problem = NULL,
       last_full_sync_at = CASE WHEN ? = 0 THEN ? ELSE last_full_sync_at END WHERE vault_id = ?`,
    run.at,
    run.waiting,
    run.waiting,
    run.at,
    vaultId,
  );
}

/** Remembers a device this vault synced with directly: its latest name, first and last time. */
export async function recordDirectDevice(vaultId: string, peerId: string, name: string, at: string): Promise<void> {
  const db = await getDatabase();
  await db.runAsync(
    `INSERT INTO sync_direct_devices (vault_id, peer_id, name, first_sync_at, last_sync_at) VALUES (?, ?, ?, ?, ?)
     ON CONFLICT (vault_id, peer_id) DO UPDATE SET name = excluded.name, last_sync_at = excluded.last_sync_at`,
    vaultId,
    peerId,
    name,
    at,
    at,
  );
}

/**
 * Moves this device's own revisions that lie more than a day in the future (a clock that was set
 * wrong) back to now with a rising counter. Other devices' revisions are never touched.
 */
export async function restampFutureRevisions(vaultId: string, now: number = Date.now()): Promise<number> {
  const db = await getDatabase();
  const state = await readState(db, vaultId);
  if (!state) return 0;
  const horizon = String(now + MAX_CLOCK_DRIFT_MS).padStart(13, '0');
  const future = (
    await db.getAllAsync<{ kind: string; item_id: string; rev: string }>(
      'SELECT kind, item_id, rev FROM sync_items WHERE vault_id = ? AND substr(rev, 1, 13) > ? ORDER BY kind, item_id',
      vaultId,
      horizon,
    )
  ).filter((row) => isRev(row.rev) && isTooFarAhead(row.rev, now) && revDevice(row.rev) === state.device_id);
  const clockFromFuture = state.clock !== null && isRev(state.clock) && isTooFarAhead(state.clock, now);
  if (future.length === 0 && !clockFromFuture) return 0;
  let clock = clockFromFuture ? makeRev(now, 0, state.device_id) : state.clock;
  await db.withTransactionAsync(async () => {
    for (const row of future) {
      clock = tick(clock, now, state.device_id);
      await db.runAsync('UPDATE sync_items SET rev = ? WHERE vault_id = ? AND kind = ? AND item_id = ?', clock, vaultId, row.kind, row.item_id);
    }
    if (clock !== state.clock) await db.runAsync('UPDATE sync_vaults SET clock = ? WHERE vault_id = ?', clock, vaultId);
  });
  return future.length;
}

interface ConflictRow {
  kind: string;
  item_id: string;
  of_item_id: string;
  row_json: string | null;
}

function parseRowJson(text: string | null): Record<string, unknown> | null {
  if (text === null) return null;
  try {
    const value: unknown = JSON.parse(text);
    return typeof value === 'object' && value !== null && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}

/** Every synced item of the vault with its database row (null for a tombstone). */
export async function listSyncItems(vaultId: string): Promise<SyncItem[]> {
  const db = await getDatabase();
  const revisions = await db.getAllAsync<{ kind: string; item_id: string; rev: string; deleted: number }>(
    'SELECT kind, item_id, rev, deleted FROM sync_items WHERE vault_id = ?',
    vaultId,
  );
  const conflicts = new Map<string, ConflictRow>();
  for (const row of await db.getAllAsync<ConflictRow>('SELECT kind, item_id, of_item_id, row_json FROM sync_conflicts WHERE vault_id = ?', vaultId)) {
    conflicts.set(`${row.kind}/${row.item_id}`, row);
  }
  const rows = new Map<string, Row>();
  for (const kind of SYNC_KINDS) {
    for (const row of await db.getAllAsync(`SELECT * FROM ${kind} WHERE vault_id = ?`, vaultId)) {
      rows.set(syncKey(kind, SYNC_KIND_SPECS[kind].singleton ? SINGLETON_ID : String(row.id)), row);
    }
  }
  const items: SyncItem[] = [];
  for (const entry of revisions) {
    if (!isSyncKind(entry.kind)) continue;
    const key = syncKey(entry.kind, entry.item_id);
    const conflict = conflicts.get(key);
    const singletonCopy = SYNC_KIND_SPECS[entry.kind].singleton && entry.item_id !== SINGLETON_ID;
    const deleted = entry.deleted === 1;
    const row = deleted ? null : singletonCopy ? parseRowJson(conflict?.row_json ?? null) : (rows.get(key) ?? null);
    if (!deleted && !row) continue;
    items.push({ key, kind: entry.kind, itemId: entry.item_id, rev: entry.rev, deleted, conflictOf: conflict?.of_item_id ?? null, row });
  }
  return items;
}

/** An item's revision without its row: what planning and the agreed bases need. */
export interface SyncRevision {
  key: string;
  kind: SyncKind;
  itemId: string;
  rev: string;
  deleted: boolean;
  conflictOf: string | null;
}

// Whether a live item still has its row, asked of the database rather than by reading every row.
const PRESENT = `CASE
  ${SYNC_KINDS.map((kind) =>
    SYNC_KIND_SPECS[kind].singleton
      ? `WHEN s.kind = '${kind}' AND s.item_id = '${SINGLETON_ID}' THEN EXISTS (SELECT 1 FROM ${kind} t WHERE t.vault_id = s.vault_id)
  WHEN s.kind = '${kind}' THEN c.row_json IS NOT NULL`
      : `WHEN s.kind = '${kind}' THEN EXISTS (SELECT 1 FROM ${kind} t WHERE t.id = s.item_id AND t.vault_id = s.vault_id)`,
  ).join('\n  ')}
  ELSE 0 END`;

/**
 * The same items as `listSyncItems`, without reading their rows: a pass over a large vault with
 * documents would otherwise carry every stored file across just to compare revisions.
 */
export async function listSyncRevisions(vaultId: string): Promise<SyncRevision[]> {
  const db = await getDatabase();
  type Found = { kind: string; item_id: string; rev: string; deleted: number; of_item_id: string | null; present: number };
  const rows = await db.getAllAsync<Found>(
    `SELECT s.kind, s.item_id, s.rev, s.deleted, c.of_item_id, ${PRESENT} AS present
     FROM sync_items s LEFT JOIN sync_conflicts c ON c.vault_id = s.vault_id AND c.kind = s.kind AND c.item_id = s.item_id
     WHERE s.vault_id = ?`,
    vaultId,
  );
  const items: SyncRevision[] = [];
  const sliceUp = cheapSteps();
  for (const row of rows) {
    if (sliceUp()) await handBack();
    if (!isSyncKind(row.kind)) continue;
    const deleted = row.deleted === 1;
    if (!deleted && row.present !== 1) continue;
    items.push({ key: syncKey(row.kind, row.item_id), kind: row.kind, itemId: row.item_id, rev: row.rev, deleted, conflictOf: row.of_item_id });
  }
  return items;
}

function groupByKind(items: readonly { kind: SyncKind; itemId: string }[]): Map<SyncKind, string[]> {
  const byKind = new Map<SyncKind, string[]>();
  for (const { kind, itemId } of items) {
    const ids = byKind.get(kind);
    if (ids) ids.push(itemId);
    else byKind.set(kind, [itemId]);
  }
  return byKind;
}

/** The rows of some live items, by sync key, without their file columns unless asked for. */
export async function readSyncRows(vaultId: string, items: readonly { kind: SyncKind; itemId: string }[], withFiles = false): Promise<Map<string, Record<string, unknown>>> {
  const db = await getDatabase();
  const found = new Map<string, Record<string, unknown>>();
  for (const [kind, ids] of groupByKind(items)) {
    const spec = SYNC_KIND_SPECS[kind];
    const columns = (withFiles ? spec.columns : spec.columns.filter((c) => !spec.files.includes(c))).join(', ');
    if (spec.singleton) {
      const live = ids.includes(SINGLETON_ID) ? await db.getFirstAsync(`SELECT ${columns} FROM ${kind} WHERE vault_id = ?`, vaultId) : null;
      if (live) found.set(syncKey(kind, SINGLETON_ID), live);
      const copies = ids.filter((id) => id !== SINGLETON_ID);
      for (const id of copies) {
        const copy = await db.getFirstAsync<{ row_json: string | null }>(
          'SELECT row_json FROM sync_conflicts WHERE vault_id = ? AND kind = ? AND item_id = ?',
          vaultId,
          kind,
          id,
        );
        const row = parseRowJson(copy?.row_json ?? null);
        if (row) found.set(syncKey(kind, id), row);
      }
      continue;
    }
    for (let start = 0; start < ids.length; start += ROWS_PER_STATEMENT) {
      const slice = ids.slice(start, start + ROWS_PER_STATEMENT);
      const rows = await db.getAllAsync(`SELECT ${columns} FROM ${kind} WHERE vault_id = ? AND id IN (${slice.map(() => '?').join(', ')})`, [vaultId, ...slice]);
      for (const row of rows) found.set(syncKey(kind, String(row.id)), row);
    }
  }
  return found;
}

/** The revisions agreed with a peer, by sync key; rows of kinds this program does not know are left out. */
export async function getSyncBases(vaultId: string, peerId: string): Promise<Map<string, string>> {
  const db = await getDatabase();
  const bases = new Map<string, string>();
  const sliceUp = cheapSteps();
  for (const row of await db.getAllAsync<{ kind: string; item_id: string; rev: string }>(
    'SELECT kind, item_id, rev FROM sync_bases WHERE vault_id = ? AND peer_id = ?',
    vaultId,
    peerId,
  )) {
    if (isSyncKind(row.kind)) bases.set(syncKey(row.kind, row.item_id), row.rev);
    if (sliceUp()) await handBack();
  }
  return bases;
}

export async function getPeerLastSyncMs(vaultId: string, peerId: string): Promise<number | null> {
  const db = await getDatabase();
  const row = await db.getFirstAsync<{ last_sync_at: string | null }>('SELECT last_sync_at FROM sync_peers WHERE vault_id = ? AND peer_id = ?', vaultId, peerId);
  if (!row || row.last_sync_at === null) return null;
  const ms = Date.parse(row.last_sync_at);
  return Number.isFinite(ms) ? ms : null;
}

/** Inserts or replaces the agreed revisions and the peer's last sync time; never deletes a base. */
export async function saveSyncBases(
  vaultId: string,
  peerId: string,
  bases: readonly { kind: SyncKind; itemId: string; rev: string }[],
  at: string = new Date().toISOString(),
): Promise<void> {
  const db = await getDatabase();
  await db.withTransactionAsync(async () => {
    for (const { sql, params } of await syncBasesWrites(vaultId, peerId, bases, at)) await db.runAsync(sql, params);
  });
}

/** The writes of `saveSyncBases`, for a batch of other writes to carry. */
export async function syncBasesWrites(vaultId: string, peerId: string, bases: readonly { kind: SyncKind; itemId: string; rev: string }[], at: string): Promise<BatchWrite[]> {
  return [
    ...(await slicedWrites(
      'INSERT OR REPLACE INTO sync_bases (vault_id, peer_id, kind, item_id, rev) VALUES',
      '',
      bases.map((base) => [vaultId, peerId, base.kind, base.itemId, base.rev]),
    )),
    { sql: 'INSERT OR REPLACE INTO sync_peers (vault_id, peer_id, last_sync_at) VALUES (?, ?, ?)', params: [vaultId, peerId, at] },
  ];
}
