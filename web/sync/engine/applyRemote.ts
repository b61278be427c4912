// Applies the writes a sync pass decided on, in one transaction with the schema's revision
// triggers silenced, so that items taken from another device keep that device's revisions.

import { withWriteGuard } from '../../core/dataKey/holder';
import type { DesktopDatabase, SqlParam } from '../../core/database/desktopDatabase';
import { getDatabase } from '../../core/database/handle';
import { deleteAsync } from '../../core/files/fileLayer';
import { VAULT_FILES_DIRECTORY } from '../../core/files/roots';
import { isSyncKind, parseSyncKey, SINGLETON_ID, SYNC_KIND_SPECS, syncKey, type SyncKind } from './kinds';

export interface SyncWrite {
  kind: string;
  itemId: string;
  rev: string;
  deleted: boolean;
  conflictOf: string | null;
  row: Record<string, unknown> | null;
  /** The revision the item must still have; null means it must have none. */
  expectRev?: string | null;
  /** For a copy made from the local version: the revision the copied item must still have. */
  originExpectRev?: string | null;
}

export interface ApplyResult {
  applied: number;
  skipped: number;
}

// Writes applied together under one savepoint; a batch that fails is redone a write at a time, so
// a failing write still costs only itself. Writes that carry a stored file go one at a time: the
// host consumes a staged file with the statement that binds it, so a batch could not be redone.
const WRITES_PER_BATCH = 200;
const IDS_PER_QUERY = 400;

class Refused extends Error {}

const FILE_KINDS = (Object.keys(SYNC_KIND_SPECS) as SyncKind[]).filter((kind) => SYNC_KIND_SPECS[kind].files.length > 0);

function upsertSql(kind: SyncKind, rows: number): string {
  const { columns, singleton } = SYNC_KIND_SPECS[kind];
  const values = Array.from({ length: rows }, () => `(${columns.map(() => '?').join(', ')})`).join(', ');
  const updates = columns.filter((c) => c !== 'id').map((c) => `${c} = excluded.${c}`).join(', ');
  // The WHERE keeps a row of another vault with the same id untouched; the write then changes nothing.
  const conflict = singleton ? `ON CONFLICT(vault_id) DO UPDATE SET ${updates}` : `ON CONFLICT(id) DO UPDATE SET ${updates} WHERE ${kind}.vault_id = excluded.vault_id`;
  return `INSERT INTO ${kind} (${columns.join(', ')}) VALUES ${values} ${conflict}`;
}

// Every column comes from the kind's own column list, never from a key of the peer's row; vault_id is always ours.
// A value the bridge cannot bind fails the write there.
function rowValues(kind: SyncKind, vaultId: string, id: string, row: Record<string, unknown>): SqlParam[] {
  return SYNC_KIND_SPECS[kind].columns.map((column) => {
    if (column === 'vault_id') return vaultId;
    if (column === 'id') return id;
    const value = Object.prototype.hasOwnProperty.call(row, column) ? row[column] : null;
    return (value ?? null) as SqlParam;
  });
}

interface Applying {
  db: DesktopDatabase;
  vaultId: string;
  /** Current revision of each item by sync key, kept up to date as writes apply. */
  revs: Map<string, string>;
  /** The id of the live row of each singleton kind, or absent. */
  singletonIds: Map<SyncKind, string>;
  /** Stored-file paths each document and message held before the batch. */
  oldFiles: Map<string, string[]>;
  /** Paths replaced by a write, to delete once nothing references them. */
  replaced: Set<string>;
}

function isLive(write: SyncWrite): boolean {
  return !write.deleted && write.row !== null;
}

function noteReplacedFiles(state: Applying, kind: SyncKind, write: SyncWrite): void {
  const old = state.oldFiles.get(syncKey(kind, write.itemId));
  if (!old) return;
  const kept = new Set(isLive(write) ? SYNC_KIND_SPECS[kind].files.map((c) => write.row?.[c]).filter((v) => typeof v === 'string') : []);
  for (const path of old) if (!kept.has(path)) state.replaced.add(path);
}

// One write, inside its own savepoint; false when it is refused.
async function writeOne(state: Applying, kind: SyncKind, write: SyncWrite): Promise<boolean> {
  const { db, vaultId, revs } = state;
  const key = syncKey(kind, write.itemId);
  const spec = SYNC_KIND_SPECS[kind];
  if (write.originExpectRev !== undefined && write.conflictOf !== null) {
    if ((revs.get(write.conflictOf) ?? null) !== write.originExpectRev) return false;
  }
  if (write.expectRev !== undefined && (revs.get(key) ?? null) !== write.expectRev) return false;

  const singletonCopy = spec.singleton && write.itemId !== SINGLETON_ID;
  const live = isLive(write);
  if (write.conflictOf !== null) {
    const rowJson = live && singletonCopy ? JSON.stringify(write.row) : null;
    await db.runAsync(
      `INSERT INTO sync_conflicts (vault_id, kind, item_id, of_item_id, row_json, created_at) VALUES (?, ?, ?, ?, ?, ?)
       ON CONFLICT(vault_id, kind, item_id) DO UPDATE SET row_json = excluded.row_json`,
      vaultId,
      kind,
      write.itemId,
      write.conflictOf,
      rowJson,
      new Date().toISOString(),
    );
  }
  if (!live) {
    if (singletonCopy) await db.runAsync('UPDATE sync_conflicts SET row_json = NULL WHERE vault_id = ? AND kind = ? AND item_id = ?', vaultId, kind, write.itemId);
    else if (spec.singleton) await db.runAsync(`DELETE FROM ${kind} WHERE vault_id = ?`, vaultId);
    else await db.runAsync(`DELETE FROM ${kind} WHERE id = ? AND vault_id = ?`, write.itemId, vaultId);
  } else if (!singletonCopy) {
    const row = write.row as Record<string, unknown>;
    let id = write.itemId;
    if (spec.singleton) {
      const own = row.id;
      const existing = state.singletonIds.get(kind) ?? (typeof own === 'string' && own !== '' ? own : null);
      if (existing === null) return false;
      id = existing;
    }
    const result = await db.runAsync(upsertSql(kind, 1), rowValues(kind, vaultId, id, row));
    if (result.changes === 0) return false;
    if (spec.singleton) state.singletonIds.set(kind, id);
  }
  if (!live && spec.singleton && !singletonCopy) state.singletonIds.delete(kind);
  await db.runAsync('INSERT OR REPLACE INTO sync_items (vault_id, kind, item_id, rev, deleted) VALUES (?, ?, ?, ?, ?)', vaultId, kind, write.itemId, write.rev, live ? 0 : 1);
  revs.set(key, write.rev);
  noteReplacedFiles(state, kind, write);
  return true;
}

async function applySingle(state: Applying, write: SyncWrite): Promise<boolean> {
  if (!isSyncKind(write.kind)) return false;
  const { db } = state;
  const singletons = new Map(state.singletonIds);
  await db.runAsync('SAVEPOINT sync_item');
  try {
    if (await writeOne(state, write.kind, write)) {
      await db.runAsync('RELEASE sync_item');
      return true;
    }
  } catch {
    // A write that fails in the database is rolled back alone.
  }
  state.singletonIds.clear();
  for (const [kind, id] of singletons) state.singletonIds.set(kind, id);
  await db.runAsync('ROLLBACK TO sync_item');
  await db.runAsync('RELEASE sync_item');
  return false;
}

// Plain writes of distinct items whose expected revisions hold: one upsert or delete per kind and
// one revision statement for all. Throws when any of them fails or is refused.
async function writeBatch(state: Applying, batch: readonly { kind: SyncKind; write: SyncWrite }[]): Promise<void> {
  const { db, vaultId } = state;
  const kinds = [...new Set(batch.map((b) => b.kind))];
  for (const kind of kinds) {
    const live = batch.filter((b) => b.kind === kind && isLive(b.write));
    if (live.length > 0) {
      const values = live.flatMap((b) => rowValues(kind, vaultId, b.write.itemId, b.write.row as Record<string, unknown>));
      const result = await db.runAsync(upsertSql(kind, live.length), values);
      if (result.changes !== live.length) throw new Refused();
    }
    const gone = batch.filter((b) => b.kind === kind && !isLive(b.write)).map((b) => b.write.itemId);
    if (gone.length > 0) await db.runAsync(`DELETE FROM ${kind} WHERE vault_id = ? AND id IN (${gone.map(() => '?').join(', ')})`, [vaultId, ...gone]);
  }
  const placeholders = batch.map(() => '(?, ?, ?, ?, ?)').join(', ');
  await db.runAsync(
    `INSERT OR REPLACE INTO sync_items (vault_id, kind, item_id, rev, deleted) VALUES ${placeholders}`,
    batch.flatMap((b) => [vaultId, b.kind, b.write.itemId, b.write.rev, isLive(b.write) ? 0 : 1]),
  );
}

async function applyBatch(state: Applying, batch: { kind: SyncKind; write: SyncWrite }[]): Promise<{ applied: number; skipped: number }> {
  if (batch.length === 0) return { applied: 0, skipped: 0 };
  if (batch.length > 1) {
    await state.db.runAsync('SAVEPOINT sync_batch');
    try {
      await writeBatch(state, batch);
      await state.db.runAsync('RELEASE sync_batch');
      for (const { kind, write } of batch) {
        state.revs.set(syncKey(kind, write.itemId), write.rev);
        noteReplacedFiles(state, kind, write);
      }
      return { applied: batch.length, skipped: 0 };
    } catch {
      await state.db.runAsync('ROLLBACK TO sync_batch');
      await state.db.runAsync('RELEASE sync_batch');
    }
  }
  let applied = 0;
  for (const { write } of batch) if (await applySingle(state, write)) applied += 1;
  return { applied, skipped: batch.length - applied };
}

async function loadState(db: DesktopDatabase, vaultId: string, writes: readonly SyncWrite[]): Promise<Applying> {
  // The current revisions of the items the writes name or copy from.
  const revs = new Map<string, string>();
  const named = new Map<string, Set<string>>();
  const name = (kind: string, itemId: string) => named.set(kind, (named.get(kind) ?? new Set()).add(itemId));
  for (const write of writes) {
    name(write.kind, write.itemId);
    const origin = write.conflictOf === null ? null : parseSyncKey(write.conflictOf);
    if (origin) name(origin.kind, origin.itemId);
  }
  for (const [kind, idSet] of named) {
    const ids = [...idSet];
    for (let start = 0; start < ids.length; start += IDS_PER_QUERY) {
      const slice = ids.slice(start, start + IDS_PER_QUERY);
      const rows = await db.getAllAsync<{ item_id: string; rev: string }>(
        `SELECT item_id, rev FROM sync_items WHERE vault_id = ? AND kind = ? AND item_id IN (${slice.map(() => '?').join(', ')})`,
        [vaultId, kind, ...slice],
      );
      for (const row of rows) revs.set(`${kind}/${row.item_id}`, row.rev);
    }
  }
  const singletonIds = new Map<SyncKind, string>();
  for (const kind of ['emergency_cards', 'executor_letters'] as const) {
    const row = await db.getFirstAsync<{ id: string }>(`SELECT id FROM ${kind} WHERE vault_id = ?`, vaultId);
    if (row) singletonIds.set(kind, row.id);
  }
  // Only stored-file paths matter here; where a column holds the file's content itself (as on the
  // desktop) nothing is read and nothing is ever deleted.
  const oldFiles = new Map<string, string[]>();
  for (const kind of FILE_KINDS) {
    const ids = [...new Set(writes.filter((w) => w.kind === kind).map((w) => w.itemId))];
    const { files } = SYNC_KIND_SPECS[kind];
    const paths = files.map((c) => `CASE WHEN substr(${c}, 1, ${VAULT_FILES_DIRECTORY.length}) = ? THEN ${c} END AS ${c}`).join(', ');
    for (let start = 0; start < ids.length; start += IDS_PER_QUERY) {
      const slice = ids.slice(start, start + IDS_PER_QUERY);
      const rows = await db.getAllAsync(`SELECT id, ${paths} FROM ${kind} WHERE vault_id = ? AND id IN (${slice.map(() => '?').join(', ')})`, [
        ...files.map(() => VAULT_FILES_DIRECTORY),
        vaultId,
        ...slice,
      ]);
      for (const row of rows) {
        const held = files.map((c) => row[c]).filter((v): v is string => typeof v === 'string');
        if (held.length > 0) oldFiles.set(syncKey(kind, String(row.id)), held);
      }
    }
  }
  return { db, vaultId, revs, singletonIds, oldFiles, replaced: new Set() };
}

async function deleteUnreferenced(db: DesktopDatabase, paths: Set<string>): Promise<void> {
  for (const path of paths) {
    try {
      const used = await db.getFirstAsync(
        `SELECT 1 AS used FROM documents WHERE encrypted_file_path = ?
         UNION ALL SELECT 1 FROM messages WHERE encrypted_file_path = ? OR thumbnail_encrypted_path = ? LIMIT 1`,
        path,
        path,
        path,
      );
      if (!used) await deleteAsync(path);
    } catch {
      // A file left behind costs space, not correctness.
    }
  }
}

/**
 * Applies the writes under the data-key holder's write guard, in one transaction: a write whose
 * expected revision no longer holds, that names an item of another vault, or that fails in the
 * database is skipped alone; a lock before the commit rolls the whole batch back.
 */
export async function applyRemoteItems(vaultId: string, writes: readonly SyncWrite[], clock: string): Promise<ApplyResult> {
  return withWriteGuard(async (guard) => {
    guard();
    const db = await getDatabase();
    let applied = 0;
    let skipped = 0;
    let state: Applying | null = null;
    await db.withExclusiveTransactionAsync(async () => {
      await db.runAsync('INSERT OR IGNORE INTO sync_applying (one) VALUES (1)');
      const current = await loadState(db, vaultId, writes);
      state = current;
      let batch: { kind: SyncKind; write: SyncWrite }[] = [];
      let batchKeys = new Set<string>();
      const flush = async () => {
        const done = await applyBatch(current, batch);
        applied += done.applied;
        skipped += done.skipped;
        batch = [];
        batchKeys = new Set();
      };
      for (const write of writes) {
        const kind = write.kind;
        const plain =
          isSyncKind(kind) &&
          !SYNC_KIND_SPECS[kind].singleton &&
          write.conflictOf === null &&
          (SYNC_KIND_SPECS[kind].files.length === 0 || !isLive(write));
        if (!plain) {
          await flush();
          if (await applySingle(current, write)) applied += 1;
          else skipped += 1;
          continue;
        }
        const key = syncKey(kind, write.itemId);
        if (write.expectRev !== undefined && (current.revs.get(key) ?? null) !== write.expectRev) {
          skipped += 1;
          continue;
        }
        if (batchKeys.has(key) || batch.length >= WRITES_PER_BATCH) await flush();
        batch.push({ kind, write });
        batchKeys.add(key);
      }
      await flush();
      await db.runAsync('UPDATE sync_vaults SET clock = ? WHERE vault_id = ?', clock, vaultId);
      await db.runAsync('DELETE FROM sync_applying');
      guard();
    });
    const done = state as Applying | null;
    if (done && done.replaced.size > 0) await deleteUnreferenced(db, done.replaced);
    return { applied, skipped };
  });
}
