// Applies the writes a sync pass decided on, in one transaction with the schema's revision
// triggers silenced, so that items taken from another device keep that device's revisions.

import { withWriteGuard } from '../../core/dataKey/holder';
import { DesktopDatabaseError, type BatchWrite, type DesktopDatabase, type SqlParam } from '../../core/database/desktopDatabase';
import { getDatabase } from '../../core/database/handle';
import { deleteAsync } from '../../core/files/fileLayer';
import { VAULT_FILES_DIRECTORY } from '../../core/files/roots';
import { cheapSteps, handBack, sliceIsUp } from '../../core/pacing';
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

export interface ApplyOptions {
  /**
   * Writes to make in the same transaction once the writes are applied, from the revision each
   * written item has then, by sync key: null for an item whose row is not there.
   */
  after?: (written: ReadonlyMap<string, string | null>) => BatchWrite[] | Promise<BatchWrite[]>;
}

// All the writes go to the host in one batch, which it runs all or none. When a write of it is
// refused or fails, nothing of it stays and the writes are applied again piece by piece: plain
// writes of distinct items together under one savepoint, the others one at a time, so that a
// failing write still costs only itself. Writes that carry a stored file go one at a time there:
// the host consumes a staged file with the statement that binds it, so such a piece could not be
// redone.
const WRITES_PER_BATCH = 200;
const IDS_PER_QUERY = 400;
const READS_ON_THE_WAY = 4;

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
  /** The revision of each item written so far, by sync key. */
  written: Map<string, string>;
  /** Written items whose row may be missing after their write, to be asked of the database. */
  unsure: Set<string>;
  /** Where kept, every settled write in order, so that the settled state of a prefix can be had again. */
  log?: Settled[];
}

/** What settling one write did to the state's bookkeeping. */
interface Settled {
  key: string;
  rev: string;
  present: boolean | null;
  replaced: string[];
}

/** A write's statements, each with the number of rows it must change where that decides its outcome. */
type Statement = BatchWrite;

/** What a write will do: its statements, and what it changes in the state once they all ran. */
interface Planned {
  statements: Statement[];
  settle(): void;
}

function isLive(write: SyncWrite): boolean {
  return !write.deleted && write.row !== null;
}

function replacedFiles(state: Applying, kind: SyncKind, write: SyncWrite): string[] {
  const old = state.oldFiles.get(syncKey(kind, write.itemId));
  if (!old) return [];
  const kept = new Set(isLive(write) ? SYNC_KIND_SPECS[kind].files.map((c) => write.row?.[c]).filter((v) => typeof v === 'string') : []);
  return old.filter((path) => !kept.has(path));
}

function applySettled(state: Applying, { key, rev, present, replaced }: Settled): void {
  state.revs.set(key, rev);
  state.written.set(key, rev);
  if (present === null) state.unsure.add(key);
  else state.unsure.delete(key);
  for (const path of replaced) state.replaced.add(path);
}

function settleWrite(state: Applying, kind: SyncKind, write: SyncWrite, present: boolean | null): void {
  const settled = { key: syncKey(kind, write.itemId), rev: write.rev, present, replaced: replacedFiles(state, kind, write) };
  applySettled(state, settled);
  state.log?.push(settled);
}

// One write's statements, from the state alone; null when it is refused before it runs.
function planOne(state: Applying, kind: SyncKind, write: SyncWrite): Planned | null {
  const { vaultId, revs } = state;
  const key = syncKey(kind, write.itemId);
  const spec = SYNC_KIND_SPECS[kind];
  if (write.originExpectRev !== undefined && write.conflictOf !== null) {
    if ((revs.get(write.conflictOf) ?? null) !== write.originExpectRev) return null;
  }
  if (write.expectRev !== undefined && (revs.get(key) ?? null) !== write.expectRev) return null;

  const singletonCopy = spec.singleton && write.itemId !== SINGLETON_ID;
  const live = isLive(write);
  const statements: Statement[] = [];
  if (write.conflictOf !== null) {
    const rowJson = live && singletonCopy ? JSON.stringify(write.row) : null;
    statements.push({
      sql: `INSERT INTO sync_conflicts (vault_id, kind, item_id, of_item_id, row_json, created_at) VALUES (?, ?, ?, ?, ?, ?)
       ON CONFLICT(vault_id, kind, item_id) DO UPDATE SET row_json = excluded.row_json`,
      params: [vaultId, kind, write.itemId, write.conflictOf, rowJson, new Date().toISOString()],
    });
  }
  let singletonId: string | null = null;
  if (!live) {
    if (singletonCopy) statements.push({ sql: 'UPDATE sync_conflicts SET row_json = NULL WHERE vault_id = ? AND kind = ? AND item_id = ?', params: [vaultId, kind, write.itemId] });
    else if (spec.singleton) statements.push({ sql: `DELETE FROM ${kind} WHERE vault_id = ?`, params: [vaultId] });
    else statements.push({ sql: `DELETE FROM ${kind} WHERE id = ? AND vault_id = ?`, params: [write.itemId, vaultId] });
  } else if (!singletonCopy) {
    const row = write.row as Record<string, unknown>;
    let id = write.itemId;
    if (spec.singleton) {
      const own = row.id;
      const existing = state.singletonIds.get(kind) ?? (typeof own === 'string' && own !== '' ? own : null);
      if (existing === null) return null;
      id = existing;
      singletonId = id;
    }
    // A row of another vault with the same id is left alone, and the write refused.
    statements.push({ sql: upsertSql(kind, 1), params: rowValues(kind, vaultId, id, row), changes: 1 });
  }
  statements.push({
    sql: 'INSERT OR REPLACE INTO sync_items (vault_id, kind, item_id, rev, deleted) VALUES (?, ?, ?, ?, ?)',
    params: [vaultId, kind, write.itemId, write.rev, live ? 0 : 1],
  });
  return {
    statements,
    settle: () => {
      if (singletonId !== null) state.singletonIds.set(kind, singletonId);
      if (!live && spec.singleton && !singletonCopy) state.singletonIds.delete(kind);
      // A live copy of a singleton keeps its row in its conflict entry, which only a write with
      // conflictOf sets: without one, whether a row is there is the database's to say.
      settleWrite(state, kind, write, live && singletonCopy && write.conflictOf === null ? null : true);
    },
  };
}

// One write, inside its own savepoint; false when it is refused.
async function writeOne(state: Applying, kind: SyncKind, write: SyncWrite): Promise<boolean> {
  const planned = planOne(state, kind, write);
  if (!planned) return false;
  for (const { sql, params, changes } of planned.statements) {
    const result = await state.db.runAsync(sql, params);
    if (changes !== undefined && result.changes !== changes) return false;
  }
  planned.settle();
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
// one revision statement for all.
function batchStatements(state: Applying, batch: readonly { kind: SyncKind; write: SyncWrite }[]): Statement[] {
  const { vaultId } = state;
  const statements: Statement[] = [];
  const kinds = [...new Set(batch.map((b) => b.kind))];
  for (const kind of kinds) {
    const live = batch.filter((b) => b.kind === kind && isLive(b.write));
    if (live.length > 0) {
      const values = live.flatMap((b) => rowValues(kind, vaultId, b.write.itemId, b.write.row as Record<string, unknown>));
      statements.push({ sql: upsertSql(kind, live.length), params: values, changes: live.length });
    }
    const gone = batch.filter((b) => b.kind === kind && !isLive(b.write)).map((b) => b.write.itemId);
    if (gone.length > 0) statements.push({ sql: `DELETE FROM ${kind} WHERE vault_id = ? AND id IN (${gone.map(() => '?').join(', ')})`, params: [vaultId, ...gone] });
  }
  const placeholders = batch.map(() => '(?, ?, ?, ?, ?)').join(', ');
  statements.push({
    sql: `INSERT OR REPLACE INTO sync_items (vault_id, kind, item_id, rev, deleted) VALUES ${placeholders}`,
    params: batch.flatMap((b) => [vaultId, b.kind, b.write.itemId, b.write.rev, isLive(b.write) ? 0 : 1]),
  });
  return statements;
}

// Throws when any of the writes fails or is refused.
async function writeBatch(state: Applying, batch: readonly { kind: SyncKind; write: SyncWrite }[]): Promise<void> {
  for (const { sql, params, changes } of batchStatements(state, batch)) {
    const result = await state.db.runAsync(sql, params);
    if (changes !== undefined && result.changes !== changes) throw new Refused();
  }
}

async function applyBatch(state: Applying, batch: { kind: SyncKind; write: SyncWrite }[]): Promise<{ applied: number; skipped: number }> {
  if (batch.length === 0) return { applied: 0, skipped: 0 };
  if (batch.length > 1) {
    await state.db.runAsync('SAVEPOINT sync_batch');
    try {
      await writeBatch(state, batch);
      await state.db.runAsync('RELEASE sync_batch');
      for (const { kind, write } of batch) settleWrite(state, kind, write, true);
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
  // A few reads are kept on their way at a time: the host answers them one after another without a
  // round trip between, while the page's thread is not held taking in a flood of answers at once.
  const reads: (() => Promise<void>)[] = [];
  // The current revisions of the items the writes name or copy from.
  const revs = new Map<string, string>();
  const named = new Map<string, Set<string>>();
  const name = (kind: string, itemId: string) => named.set(kind, (named.get(kind) ?? new Set()).add(itemId));
  const sliceUp = cheapSteps();
  for (const write of writes) {
    if (sliceUp()) await handBack();
    name(write.kind, write.itemId);
    const origin = write.conflictOf === null ? null : parseSyncKey(write.conflictOf);
    if (origin) name(origin.kind, origin.itemId);
  }
  for (const [kind, idSet] of named) {
    const ids = [...idSet];
    for (let start = 0; start < ids.length; start += IDS_PER_QUERY) {
      const slice = ids.slice(start, start + IDS_PER_QUERY);
      reads.push(() =>
        db
          .getAllAsync<{ item_id: string; rev: string }>(
            `SELECT item_id, rev FROM sync_items WHERE vault_id = ? AND kind = ? AND item_id IN (${slice.map(() => '?').join(', ')})`,
            [vaultId, kind, ...slice],
          )
          .then((rows) => {
            for (const row of rows) revs.set(`${kind}/${row.item_id}`, row.rev);
          }),
      );
    }
  }
  const singletonIds = new Map<SyncKind, string>();
  for (const kind of ['emergency_cards', 'executor_letters'] as const) {
    reads.push(() =>
      db.getFirstAsync<{ id: string }>(`SELECT id FROM ${kind} WHERE vault_id = ?`, vaultId).then((row) => {
        if (row) singletonIds.set(kind, row.id);
      }),
    );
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
      reads.push(() =>
        db.getAllAsync(`SELECT id, ${paths} FROM ${kind} WHERE vault_id = ? AND id IN (${slice.map(() => '?').join(', ')})`, [...files.map(() => VAULT_FILES_DIRECTORY), vaultId, ...slice]).then((rows) => {
          for (const row of rows) {
            const held = files.map((c) => row[c]).filter((v): v is string => typeof v === 'string');
            if (held.length > 0) oldFiles.set(syncKey(kind, String(row.id)), held);
          }
        }),
      );
    }
  }
  let next = 0;
  const reader = async () => {
    while (next < reads.length) await (reads[next++] as () => Promise<void>)();
  };
  await Promise.all(Array.from({ length: Math.min(READS_ON_THE_WAY, reads.length) }, reader));
  return { db, vaultId, revs, singletonIds, oldFiles, replaced: new Set(), written: new Map(), unsure: new Set() };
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

type Batched = { kind: SyncKind; write: SyncWrite };

// How the writes are applied, in order: plain writes of distinct items in batches of up to
// WRITES_PER_BATCH, every other write alone, and a plain write whose expected revision no longer
// holds skipped. Both ways of applying take this one order. Revisions are read as each write comes
// up, so a caller settles what it was given before it asks for more.
type Unit = { type: 'batch'; batch: Batched[] } | { type: 'single'; write: SyncWrite } | { type: 'skipped'; write: SyncWrite };

function* applyOrder(state: Applying, writes: readonly SyncWrite[]): Generator<Unit> {
  let batch: Batched[] = [];
  let batchKeys = new Set<string>();
  function* flush(): Generator<Unit> {
    if (batch.length > 0) yield { type: 'batch', batch };
    batch = [];
    batchKeys = new Set();
  }
  for (const write of writes) {
    if (!isPlain(write)) {
      yield* flush();
      yield { type: 'single', write };
      continue;
    }
    const kind = write.kind as SyncKind;
    const key = syncKey(kind, write.itemId);
    if (write.expectRev !== undefined && (state.revs.get(key) ?? null) !== write.expectRev) {
      yield { type: 'skipped', write };
      continue;
    }
    if (batchKeys.has(key) || batch.length >= WRITES_PER_BATCH) yield* flush();
    batch.push({ kind, write });
    batchKeys.add(key);
  }
  yield* flush();
}

function isPlain(write: SyncWrite): boolean {
  const kind = write.kind;
  return isSyncKind(kind) && !SYNC_KIND_SPECS[kind].singleton && write.conflictOf === null && (SYNC_KIND_SPECS[kind].files.length === 0 || !isLive(write));
}

/** The statements of one unit of `applyOrder` as the batch plans them, and what it covers. */
interface PlannedUnit {
  statements: Statement[];
  writes: SyncWrite[];
  applied: number;
  skipped: number;
  /** The length of the state's log once the unit is settled. */
  logEnd: number;
}

// The writes as one batch, planned on the assumption that every statement does what it must: the
// host then refuses the batch otherwise. The same refusals as the pieces below. The state keeps a
// log of what each unit settled.
async function planAll(state: Applying, writes: readonly SyncWrite[], clock: string): Promise<{ head: Statement[]; units: PlannedUnit[]; tail: Statement[] }> {
  state.log = [];
  const units: PlannedUnit[] = [];
  const unit = (covered: SyncWrite[]): PlannedUnit => ({ statements: [], writes: covered, applied: 0, skipped: 0, logEnd: 0 });
  const single = (write: SyncWrite): PlannedUnit => {
    const planned = isSyncKind(write.kind) ? planOne(state, write.kind, write) : null;
    const one = unit([write]);
    if (!planned) {
      one.skipped = 1;
      return one;
    }
    one.statements = planned.statements;
    planned.settle();
    one.applied = 1;
    return one;
  };
  for (const next of applyOrder(state, writes)) {
    if (sliceIsUp()) await handBack();
    let planned: PlannedUnit;
    if (next.type === 'skipped') planned = { ...unit([next.write]), skipped: 1 };
    else if (next.type === 'single') planned = single(next.write);
    else if (next.batch.length === 1) planned = single((next.batch[0] as Batched).write);
    else {
      planned = unit(next.batch.map((b) => b.write));
      planned.statements = batchStatements(state, next.batch);
      for (const { kind, write } of next.batch) settleWrite(state, kind, write, true);
      planned.applied = next.batch.length;
    }
    planned.logEnd = state.log.length;
    units.push(planned);
  }
  return {
    head: [{ sql: 'INSERT OR IGNORE INTO sync_applying (one) VALUES (1)', params: [] }],
    units,
    tail: [
      { sql: 'UPDATE sync_vaults SET clock = ? WHERE vault_id = ?', params: [clock, state.vaultId] },
      { sql: 'DELETE FROM sync_applying', params: [] },
    ],
  };
}

// A batch goes to the host in parts of about this many characters of arguments, each once the
// one before has answered: a whole vault's writes in one request hold the page's thread while
// they are sent, and the host's while it reads them.
const PART_CHARS = 512 * 1024;

function sizeOf(statement: Statement): number {
  let size = statement.sql.length + 32;
  for (const param of statement.params) size += typeof param === 'string' ? param.length + 3 : 16;
  return size;
}

/** Statements cut into parts; `units` is how many planned units the parts up to each one hold whole. */
function cutIntoParts(head: Statement[], units: readonly PlannedUnit[], rest: Statement[]): { statements: Statement[]; units: number }[] {
  const parts: { statements: Statement[]; units: number }[] = [];
  let part: Statement[] = [...head];
  let size = head.reduce((sum, statement) => sum + sizeOf(statement), 0);
  let whole = 0;
  const add = (statements: readonly Statement[]) => {
    const more = statements.reduce((sum, statement) => sum + sizeOf(statement), 0);
    if (part.length > 0 && size + more > PART_CHARS) {
      parts.push({ statements: part, units: whole });
      part = [];
      size = 0;
    }
    part.push(...statements);
    size += more;
  };
  for (const unit of units) {
    add(unit.statements);
    whole += 1;
  }
  for (const statement of rest) add([statement]);
  if (part.length > 0) parts.push({ statements: part, units: whole });
  return parts;
}

// The writes piece by piece, each refused or failing piece costing only its own writes.
async function applyInPieces(state: Applying, writes: readonly SyncWrite[], clock: string): Promise<ApplyResult> {
  const { db } = state;
  let applied = 0;
  let skipped = 0;
  await db.runAsync('INSERT OR IGNORE INTO sync_applying (one) VALUES (1)');
  for (const unit of applyOrder(state, writes)) {
    if (unit.type === 'skipped') {
      skipped += 1;
    } else if (unit.type === 'single') {
      if (await applySingle(state, unit.write)) applied += 1;
      else skipped += 1;
    } else {
      const done = await applyBatch(state, unit.batch);
      applied += done.applied;
      skipped += done.skipped;
    }
  }
  await db.runAsync('UPDATE sync_vaults SET clock = ? WHERE vault_id = ?', clock, state.vaultId);
  await db.runAsync('DELETE FROM sync_applying');
  return { applied, skipped };
}

// The revision of each written item, null for one whose row is not there after its write.
async function writtenRevisions(state: Applying): Promise<Map<string, string | null>> {
  const written = new Map<string, string | null>(state.written);
  for (const key of state.unsure) {
    const item = parseSyncKey(key);
    const row = item
      ? await state.db.getFirstAsync('SELECT 1 AS present FROM sync_conflicts WHERE vault_id = ? AND kind = ? AND item_id = ? AND row_json IS NOT NULL', state.vaultId, item.kind, item.itemId)
      : null;
    if (!row) written.set(key, null);
  }
  return written;
}

/**
 * Applies the writes under the data-key holder's write guard, in one transaction: a write whose
 * expected revision no longer holds, that names an item of another vault, or that fails in the
 * database is skipped alone; a lock before the commit rolls the whole batch back. `options.after`
 * adds writes to the same transaction.
 */
export async function applyRemoteItems(vaultId: string, writes: readonly SyncWrite[], clock: string, options: ApplyOptions = {}): Promise<ApplyResult> {
  return withWriteGuard(async (guard) => {
    guard();
    const db = await getDatabase();
    let outcome: ApplyResult = { applied: 0, skipped: 0 };
    let state: Applying | null = null;
    await db.withExclusiveTransactionAsync(async () => {
      const planned = await loadState(db, vaultId, writes);
      const plan = await planAll(planned, writes, clock);
      // Where every written item's revision is known now, the writes that follow go in the same batch.
      const together = planned.unsure.size === 0 && options.after ? await options.after(planned.written) : null;
      const parts = cutIntoParts(plan.head, plan.units, [...plan.tail, ...(together ?? [])]);
      let sent = 0;
      let afterDone = false;
      try {
        // Each part is written out while the host runs the one before; a part that cannot be
        // written out fails only once the one before has answered.
        const prepare = (index: number) => (parts[index] ? db.prepareBatch((parts[index] as (typeof parts)[number]).statements) : null);
        let next: ReturnType<typeof prepare> = prepare(0);
        for (let index = 0; next; index++) {
          const running = next();
          running.catch(() => {});
          let following: ReturnType<typeof prepare> = null;
          let unwritable: unknown = null;
          try {
            if (sliceIsUp()) await handBack();
            following = prepare(index + 1);
          } catch (error) {
            unwritable = error ?? new Error('A part could not be written out.');
          }
          await running;
          sent = (parts[index] as (typeof parts)[number]).units;
          if (unwritable) throw unwritable;
          next = following;
          if (sliceIsUp()) await handBack();
        }
        state = planned;
        const counted = plan.units.reduce((sum, unit) => ({ applied: sum.applied + unit.applied, skipped: sum.skipped + unit.skipped }), { applied: 0, skipped: 0 });
        outcome = counted;
        afterDone = together !== null;
      } catch (error) {
        // A refused write: nothing of its part stayed, and the pieces find which one it was. The
        // parts before it stayed whole, just as the pieces would have written them. A part that
        // may not have reached the host is not tried again.
        guard();
        if (error instanceof DesktopDatabaseError && error.code === 'ipc') throw error;
        const done = plan.units.slice(0, sent);
        const covered = new Set(done.flatMap((unit) => unit.writes));
        const remaining = writes.filter((write) => !covered.has(write));
        const current = await loadState(db, vaultId, remaining);
        for (const settled of (planned.log ?? []).slice(0, done.at(-1)?.logEnd ?? 0)) applySettled(current, settled);
        state = current;
        const rest = await applyInPieces(current, remaining, clock);
        outcome = done.reduce((sum, unit) => ({ applied: sum.applied + unit.applied, skipped: sum.skipped + unit.skipped }), rest);
      }
      const done = state as Applying;
      if (options.after && !afterDone) {
        const more = await options.after(await writtenRevisions(done));
        for (const part of cutIntoParts([], [], more)) await db.runBatchAsync(part.statements);
      }
      guard();
    });
    const done = state as Applying | null;
    if (done && done.replaced.size > 0) await deleteUnreferenced(db, done.replaced);
    return outcome;
  });
}
