// One sync pass: each peer's records are planned against the revisions last agreed with that peer,
// turned into writes, and applied by the store. The desktop runs every pass one way: the peer's
// side wins and nothing is sent back.

import { wipe } from '../../core/crypto';
import { VaultLockedError } from '../../core/crypto/errors';
import { getDEK } from '../../core/dataKey/holder';
import { databaseGeneration } from '../../core/database/generation';
import { getDatabase } from '../../core/database/handle';
import { cheapSteps, handBack, sliceIsUp } from '../../core/pacing';
import { applyRemoteItems, type SyncWrite } from './applyRemote';
import { isSyncKind, parseSyncKey, portableRow, SYNC_KIND_SPECS, syncKey, type SyncKind } from './kinds';
import { copyKeyFor, effectiveBase, oneWayPlan, planMerge, type MergeBase, type MergeEntry, type MergeStep, type MergeView } from './plan';
import { SYNC_RECORD_VERSION, type BlobRef, type SyncRecord } from './records';
import { isTooFarAhead, receive, revDevice, TOMBSTONE_RETENTION_MS } from './revisions';
import {
  getPeerLastSyncMs,
  getSyncBases,
  getSyncVault,
  listSyncItems,
  listSyncRevisions,
  readSyncRows,
  restampFutureRevisions,
  saveSyncBases,
  syncBasesWrites,
  type SyncRevision,
} from './store';
import { contentHash, deriveSyncKeys, wipeSyncKeys, type SyncKeys } from './syncKeys';

/** Appended to the label of a conflict copy. */
export const CONFLICT_SUFFIX = ' (conflict)';

/** Where the stored files of a pass come from and go to. */
export interface BlobStore {
  /** The blob of a local stored file, or null. */
  describe(kind: SyncKind, column: string, stored: unknown): Promise<BlobRef | null>;
  /** The value to store in the file column for a remote blob, or null while it cannot be had. */
  fetch(kind: SyncKind, column: string, itemId: string, blob: BlobRef): Promise<unknown | null>;
  /** A stored value for a copy of a local file. */
  duplicate(kind: SyncKind, column: string, stored: unknown, newItemId: string): Promise<unknown>;
  /** The blobs the pass is about to fetch, in the order it will ask: a store may start on them early. */
  expect?(blobs: BlobRef[]): void;
}

export interface SyncPeer {
  peerId: string;
  records: SyncRecord[];
  lastSyncMs?: number | null;
}

export interface SyncPassResult {
  publish: SyncRecord[];
  applied: number;
  conflictCopies: number;
  waiting: number;
  failedPeers: string[];
  restamped: number;
  sameContent: number;
}

export interface SyncPassOptions {
  nowMs?: number;
  /** A data key to copy instead of the holder's. */
  dek?: Uint8Array;
  blobs?: BlobStore;
  /** Fails with VaultLockedError when the pass must stop. */
  guard?: () => void;
  oneWay?: boolean;
  /** What `checkKnownRecords` read just before: used while the database has not changed since. */
  reads?: PassReads;
}

/**
 * Reads of the vault's revisions and agreed bases made before a pass, handed on so that the pass
 * does not read them again: on a large vault each is a table of every item.
 */
export interface PassReads {
  /** `databaseGeneration` when the reads began. */
  generation: number;
  /** Every item's revision; null once taken, as the first merge's writes change them. */
  revisions: SyncRevision[] | null;
  /** The stored bases of the peers read so far, by peer id. */
  bases: Map<string, Map<string, string>>;
  /** The last sync times of the peers read so far, by peer id. */
  lastSyncMs: Map<string, number | null>;
}

export class SyncNotReadyError extends Error {
  constructor(message = 'Sync is off for this vault') {
    super(message);
    this.name = 'SyncNotReadyError';
  }
}

interface PeerContext {
  vaultId: string;
  deviceId: string;
  keys: SyncKeys;
  dek: Uint8Array;
  now: number;
  blobs: BlobStore | undefined;
  oneWay: boolean;
  reads: PassReads | null;
}

interface PeerOutcome {
  clock: string | null;
  applied: number;
  waiting: number;
  conflictCopies: number;
  sameContent: number;
}

type Made = { write: SyncWrite } | 'waiting';

// The remote record as a write of this side, or "waiting" while a file payload cannot be had.
async function makeLocal(ctx: PeerContext, record: SyncRecord, itemId: string, rev: string, expectRev: string | null): Promise<Made> {
  const base = { kind: record.kind, itemId, rev, conflictOf: record.conflictOf, expectRev };
  if (record.deleted || record.row === null) return { write: { ...base, deleted: true, row: null } };
  const row: Record<string, unknown> = { ...record.row };
  const spec = SYNC_KIND_SPECS[record.kind];
  if (spec.files.length > 0) {
    if (!ctx.blobs) return 'waiting';
    for (const [column, blob] of Object.entries(record.blobs)) {
      const value = await ctx.blobs.fetch(record.kind, column, itemId, blob);
      if (value === null || value === undefined) return 'waiting';
      row[column] = value;
    }
    if (spec.files.includes('encrypted_file_path') && (row.encrypted_file_path === undefined || row.encrypted_file_path === null)) return 'waiting';
  }
  return { write: { ...base, deleted: false, row } };
}

function labelled(kind: SyncKind, row: Record<string, unknown>): Record<string, unknown> {
  const label = SYNC_KIND_SPECS[kind].label;
  const text = label ? row[label] : undefined;
  if (label && typeof text === 'string' && !text.endsWith(CONFLICT_SUFFIX)) return { ...row, [label]: `${text}${CONFLICT_SUFFIX}` };
  return row;
}

interface LocalItem extends SyncRevision {
  row?: Record<string, unknown> | null;
}

// Rows are read only for the items a step or a content hash needs; file columns only when asked.
async function withRows(vaultId: string, items: LocalItem[], withFiles: boolean): Promise<void> {
  const needed = items.filter((item) => !item.deleted);
  if (needed.length === 0) return;
  const rows = await readSyncRows(vaultId, needed, withFiles);
  for (const item of needed) item.row = rows.get(item.key) ?? null;
}

async function mergePeer(ctx: PeerContext, peer: SyncPeer, clockIn: string | null): Promise<PeerOutcome> {
  const { vaultId, deviceId, now } = ctx;
  const { reads } = ctx;
  const held = reads?.revisions ?? (await listSyncRevisions(vaultId));
  if (reads) reads.revisions = null;
  const local = new Map<string, LocalItem>();
  const heldSliceUp = cheapSteps();
  for (const item of held) {
    local.set(item.key, item);
    if (heldSliceUp()) await handBack();
  }
  const storedBases = reads?.bases.get(peer.peerId) ?? (await getSyncBases(vaultId, peer.peerId));
  const lastSyncMs = peer.lastSyncMs ?? (reads?.lastSyncMs.has(peer.peerId) ? (reads.lastSyncMs.get(peer.peerId) as number | null) : await getPeerLastSyncMs(vaultId, peer.peerId));
  const base = lastSyncMs !== null ? effectiveBase(storedBases, lastSyncMs, now, TOMBSTONE_RETENTION_MS) : storedBases;
  const out: PeerOutcome = { clock: clockIn, applied: 0, waiting: 0, conflictCopies: 0, sameContent: 0 };

  const remote = new Map<string, SyncRecord>();
  const recordsSliceUp = cheapSteps();
  for (const record of peer.records) {
    if (recordsSliceUp()) await handBack();
    if (isTooFarAhead(record.rev, now)) {
      out.waiting += 1;
      continue;
    }
    const key = syncKey(record.kind, record.itemId);
    const held = remote.get(key);
    if (!held || record.rev > held.rev) remote.set(key, record);
  }

  // Content hashes decrypt, so only items that moved since the base and that the peer holds get one.
  const hashed: LocalItem[] = [];
  const hashedSliceUp = cheapSteps();
  for (const item of local.values()) {
    if (!item.deleted && item.rev !== base.get(item.key) && remote.has(item.key)) hashed.push(item);
    if (hashedSliceUp()) await handBack();
  }
  await withRows(vaultId, hashed, ctx.blobs !== undefined);
  const localView = new Map<string, MergeEntry>();
  const localViewSliceUp = cheapSteps();
  for (const item of local.values()) {
    localView.set(item.key, { id: item.key, rev: item.rev, deleted: item.deleted, contentHash: '', conflictOf: item.conflictOf });
    if (localViewSliceUp()) await handBack();
  }
  for (const item of hashed) {
    if (!item.row) continue;
    const blobIds: Record<string, string> = {};
    if (ctx.blobs) {
      for (const column of SYNC_KIND_SPECS[item.kind].files) {
        const stored = item.row[column];
        if (stored === null || stored === undefined) continue;
        const blob = await ctx.blobs.describe(item.kind, column, stored);
        if (blob) blobIds[column] = blob.id;
      }
    }
    const entry = localView.get(item.key) as MergeEntry;
    entry.contentHash = await contentHash(ctx.keys, ctx.dek, item.kind, item.row, blobIds);
  }
  const remoteView = new Map<string, MergeEntry>();
  const remoteViewSliceUp = cheapSteps();
  for (const [key, record] of remote) {
    remoteView.set(key, { id: key, rev: record.rev, deleted: record.deleted, contentHash: record.hash ?? '', conflictOf: record.conflictOf });
    if (remoteViewSliceUp()) await handBack();
  }

  // A peer that still holds an older version of this device's own write has not changed that item.
  const raised = new Map(base);
  const raisedSliceUp = cheapSteps();
  for (const [key, record] of remote) {
    const held = local.get(key);
    if (held && revDevice(record.rev) === deviceId && record.rev < held.rev && record.rev > (base.get(key) ?? '')) raised.set(key, record.rev);
    if (raisedSliceUp()) await handBack();
  }

  let steps = await planMerge(localView, remoteView, raised, copyKeyFor);
  if (ctx.oneWay) steps = await oneWayPlan(steps, localView, remoteView, deviceId);
  if (ctx.blobs?.expect) ctx.blobs.expect(await blobsToFetch(steps, remote, localView, remoteView));

  const writes: SyncWrite[] = [];
  const take = (write: SyncWrite) => {
    writes.push(write);
    out.clock = receive(out.clock, write.rev, now, deviceId);
    if (write.conflictOf !== null) out.conflictCopies += 1;
  };
  const copied = steps.filter((step) => (step.type === 'conflict' && step.copyFrom === 'local') || (step.type === 'revive' && step.from === 'local'));
  await withRows(vaultId, copied.map((step) => local.get(step.id)).filter((item): item is LocalItem => item !== undefined), true);
  for (const step of steps) {
    if (sliceIsUp()) await handBack();
    const held = local.get(step.id);
    const record = remote.get(step.id);
    const expectRev = held?.rev ?? null;
    if (!(await carryOut(ctx, step, held, record, expectRev, localView, remoteView, take))) out.waiting += 1;
    else if (step.type === 'pull' && held && !held.deleted && record && !record.deleted) {
      const localHash = localView.get(step.id)?.contentHash ?? '';
      if (localHash !== '' && localHash === record.hash) out.sameContent += 1;
    }
  }

  // What this side holds of each item the peer sent once the writes are in; a record held at its
  // own revision is agreed with the peer.
  const before = new Map<string, string>();
  const beforeSliceUp = cheapSteps();
  for (const item of local.values()) {
    before.set(item.key, item.rev);
    if (beforeSliceUp()) await handBack();
  }
  const at = new Date(now).toISOString();
  const agreed = async (after: ReadonlyMap<string, string>) => {
    const bases: { kind: SyncKind; itemId: string; rev: string }[] = [];
    const sliceUp = cheapSteps();
    for (const [key, record] of remote) {
      if (after.get(key) === record.rev && record.rev !== storedBases.get(key)) bases.push({ kind: record.kind, itemId: record.itemId, rev: record.rev });
      if (sliceUp()) await handBack();
    }
    return bases;
  };
  if (writes.length > 0) {
    // The bases are saved with the writes: the apply tells the revision each written item has.
    const result = await applyRemoteItems(vaultId, writes, out.clock as string, {
      after: async (written) => {
        const after = new Map(before);
        const sliceUp = cheapSteps();
        for (const [key, rev] of written) {
          if (rev === null) after.delete(key);
          else after.set(key, rev);
          if (sliceUp()) await handBack();
        }
        return syncBasesWrites(vaultId, peer.peerId, await agreed(after), at);
      },
    });
    out.applied += result.applied;
    out.waiting += result.skipped;
  } else {
    await saveSyncBases(vaultId, peer.peerId, await agreed(before), at);
  }
  return out;
}

// The remote blobs the steps will fetch, in the order carryOut asks for them.
async function blobsToFetch(steps: readonly MergeStep[], remote: ReadonlyMap<string, SyncRecord>, localView: MergeView, remoteView: MergeView): Promise<BlobRef[]> {
  const blobs: BlobRef[] = [];
  const add = (record: SyncRecord | undefined) => {
    if (!record || record.deleted || record.row === null || SYNC_KIND_SPECS[record.kind].files.length === 0) return;
    blobs.push(...Object.values(record.blobs));
  };
  const sliceUp = cheapSteps();
  for (const step of steps) {
    if (sliceUp()) await handBack();
    const record = remote.get(step.id);
    if (step.type === 'pull' || (step.type === 'revive' && step.from === 'remote')) add(record);
    else if (step.type === 'conflict') {
      if (step.winner === 'remote') add(record);
      if (step.copyFrom === 'remote' && !localView.has(step.copyId) && !remoteView.has(step.copyId)) add(record);
    }
  }
  return blobs;
}

// Turns one step into writes; false when it cannot be carried out now.
async function carryOut(
  ctx: PeerContext,
  step: MergeStep,
  held: LocalItem | undefined,
  record: SyncRecord | undefined,
  expectRev: string | null,
  localView: Map<string, MergeEntry>,
  remoteView: Map<string, MergeEntry>,
  take: (write: SyncWrite) => void,
): Promise<boolean> {
  if (step.type === 'push') return true;
  if (step.type === 'pull') {
    if (!record) return true;
    const made = await makeLocal(ctx, record, record.itemId, record.rev, expectRev);
    if (made === 'waiting') return false;
    take(made.write);
    return true;
  }
  if (step.type === 'revive') {
    if (step.from === 'remote') {
      if (!record) return true;
      const made = await makeLocal(ctx, record, record.itemId, step.rev, expectRev);
      if (made === 'waiting') return false;
      take(made.write);
      return true;
    }
    if (!held || !held.row) return true;
    take({ kind: held.kind, itemId: held.itemId, rev: step.rev, deleted: false, conflictOf: held.conflictOf, row: held.row, expectRev });
    return true;
  }
  // A conflict: the copy write comes before the winner's.
  const pending: SyncWrite[] = [];
  if (step.winner === 'remote') {
    if (!record) return true;
    const made = await makeLocal(ctx, record, record.itemId, record.rev, expectRev);
    if (made === 'waiting') return false;
    pending.push(made.write);
  }
  if (!localView.has(step.copyId) && !remoteView.has(step.copyId)) {
    const copy = parseSyncKey(step.copyId);
    if (!copy) return false;
    const spec = SYNC_KIND_SPECS[copy.kind];
    let write: SyncWrite;
    if (step.copyFrom === 'local') {
      if (!held || !held.row) return false;
      const row: Record<string, unknown> = { ...held.row };
      if (spec.files.length > 0) {
        if (!ctx.blobs) return false;
        for (const column of spec.files) {
          if (row[column] !== null && row[column] !== undefined) row[column] = await ctx.blobs.duplicate(copy.kind, column, row[column], copy.itemId);
        }
      }
      write = { kind: copy.kind, itemId: copy.itemId, rev: held.rev, deleted: false, conflictOf: step.id, row, expectRev: null, originExpectRev: expectRev };
    } else {
      if (!record) return false;
      const made = await makeLocal(ctx, record, copy.itemId, record.rev, null);
      if (made === 'waiting') return false;
      write = { ...made.write, conflictOf: step.id, expectRev: null };
    }
    if (write.row) write.row = labelled(copy.kind, spec.singleton ? { ...write.row } : { ...write.row, id: copy.itemId });
    pending.unshift(write);
  }
  for (const write of pending) take(write);
  return true;
}

/**
 * Merges each peer's records into the vault, peers in ascending order of their ids. A peer whose
 * merge fails is listed and the next one is still merged; a lock ends the pass.
 */
export async function syncVault(vaultId: string, peers: readonly SyncPeer[], options: SyncPassOptions = {}): Promise<SyncPassResult> {
  const state = await getSyncVault(vaultId);
  if (!state || !state.enabled || !state.syncId) throw new SyncNotReadyError();
  const now = options.nowMs ?? Date.now();
  const guard = options.guard ?? (() => {});
  const dek = options.dek ? options.dek.slice() : getDEK();
  let keys: SyncKeys | null = null;
  try {
    keys = await deriveSyncKeys(dek);
    const result: SyncPassResult = { publish: [], applied: 0, conflictCopies: 0, waiting: 0, failedPeers: [], restamped: 0, sameContent: 0 };
    // Reads from before the session began hold only while nothing has been written since.
    const generation = databaseGeneration();
    result.restamped = await restampFutureRevisions(vaultId, now);
    const reads = options.reads && options.reads.generation === generation && result.restamped === 0 ? options.reads : null;
    let clock = (await getSyncVault(vaultId))?.clock ?? null;
    const ctx: PeerContext = { vaultId, deviceId: state.deviceId, keys, dek, now, blobs: options.blobs, oneWay: options.oneWay ?? false, reads };
    const ordered = [...peers].sort((a, b) => (a.peerId < b.peerId ? -1 : a.peerId > b.peerId ? 1 : 0));
    for (const peer of ordered) {
      if (peer.peerId === state.deviceId) continue;
      guard();
      try {
        const outcome = await mergePeer(ctx, peer, clock);
        clock = outcome.clock;
        result.applied += outcome.applied;
        result.waiting += outcome.waiting;
        result.conflictCopies += outcome.conflictCopies;
        result.sameContent += outcome.sameContent;
      } catch (error) {
        if (error instanceof VaultLockedError) throw error;
        result.failedPeers.push(peer.peerId);
      }
    }
    guard();
    if (!ctx.oneWay) result.publish = await unpublishedRecords(vaultId, dek, options.blobs);
    return result;
  } finally {
    wipeSyncKeys(keys);
    wipe(dek);
  }
}

/**
 * Whether every record of the peers is at the revision held here, so that a folder run has nothing
 * to write: only revisions are compared, no row is read and no content hashed.
 */
export async function peersAreCurrent(vaultId: string, peers: readonly { records: readonly SyncRecord[] }[]): Promise<boolean> {
  const held = new Map<string, string>();
  const heldSliceUp = cheapSteps();
  for (const item of await listSyncRevisions(vaultId)) {
    held.set(item.key, item.rev);
    if (heldSliceUp()) await handBack();
  }
  // The records of all the peers are one walk.
  const recordsSliceUp = cheapSteps();
  for (const peer of peers) {
    for (const record of peer.records) {
      if (held.get(syncKey(record.kind, record.itemId)) !== record.rev) return false;
      if (recordsSliceUp()) await handBack();
    }
  }
  return true;
}

/**
 * Whether a one-way pass over these peers would write nothing, decided from revisions alone. A
 * record settles when it is at the revision held here, when it is older than another device's
 * revision held here (one way never takes it, except a live version of an item deleted here, which
 * may come back), or when it is the revision already agreed with its peer. A device that lags
 * behind another therefore costs no import session.
 */
export async function onlyKnownRecords(vaultId: string, peers: readonly SyncPeer[], now: number = Date.now()): Promise<boolean> {
  return (await checkKnownRecords(vaultId, peers, now)).settled;
}

/** The vault's revisions as `listSyncRevisions` reads them, with the generation they were read at. */
export interface HeldRevisions {
  generation: number;
  revisions: SyncRevision[];
}

/** Reads the vault's revisions for `checkKnownRecords`, so that the read can start early. */
export async function readHeldRevisions(vaultId: string): Promise<HeldRevisions> {
  const generation = databaseGeneration();
  return { generation, revisions: await listSyncRevisions(vaultId) };
}

/**
 * `onlyKnownRecords`, with what it read for a pass that follows (`SyncPassOptions.reads`) and the
 * last time at which the same records and database give the same verdict; `held` are the vault's
 * revisions when they were read already.
 */
export async function checkKnownRecords(
  vaultId: string,
  peers: readonly SyncPeer[],
  now: number = Date.now(),
  held?: HeldRevisions,
): Promise<{ settled: boolean; reads: PassReads; until: number }> {
  const { generation, revisions } = held ?? (await readHeldRevisions(vaultId));
  const ownDevice = (await getSyncVault(vaultId))?.deviceId ?? null;
  const reads: PassReads = { generation, revisions, bases: new Map(), lastSyncMs: new Map() };
  const byKey = new Map<string, SyncRevision>();
  const revisionsSliceUp = cheapSteps();
  for (const item of revisions) {
    byKey.set(item.key, item);
    if (revisionsSliceUp()) await handBack();
  }
  // A verdict that leans on what was agreed with a device holds only while that agreement is kept.
  let until = Infinity;
  const unsettled = () => ({ settled: false, reads, until });
  const recordsSliceUp = cheapSteps();
  for (const peer of peers) {
    let base: MergeBase | null = null;
    for (const record of peer.records) {
      if (recordsSliceUp()) await handBack();
      const local = byKey.get(syncKey(record.kind, record.itemId));
      if (!local) return unsettled();
      if (record.rev === local.rev) continue;
      // Another device's version is taken over any revision this side stamped itself.
      if (revDevice(local.rev) === ownDevice && revDevice(record.rev) !== ownDevice) return unsettled();
      if (record.rev < local.rev && !(local.deleted && !record.deleted)) continue;
      if (base === null) {
        const lastSyncMs = peer.lastSyncMs ?? (await getPeerLastSyncMs(vaultId, peer.peerId));
        const stored = await getSyncBases(vaultId, peer.peerId);
        if (peer.lastSyncMs === undefined || peer.lastSyncMs === null) reads.lastSyncMs.set(peer.peerId, lastSyncMs);
        reads.bases.set(peer.peerId, stored);
        base = lastSyncMs !== null ? effectiveBase(stored, lastSyncMs, now, TOMBSTONE_RETENTION_MS) : stored;
        if (lastSyncMs !== null) until = Math.min(until, lastSyncMs + TOMBSTONE_RETENTION_MS);
      }
      if (base.get(local.key) !== record.rev) return unsettled();
    }
  }
  return { settled: true, reads, until };
}

/** A record for every synced item, as a writing device publishes them. */
export async function currentRecords(vaultId: string, dataKey: Uint8Array, files?: BlobStore): Promise<SyncRecord[]> {
  const keys = await deriveSyncKeys(dataKey);
  try {
    const records: SyncRecord[] = [];
    for (const item of await listSyncItems(vaultId)) {
      const base = { v: SYNC_RECORD_VERSION, kind: item.kind, itemId: item.itemId, rev: item.rev, conflictOf: item.conflictOf };
      if (item.deleted || !item.row) {
        records.push({ ...base, deleted: true, hash: null, row: null, blobs: {} });
        continue;
      }
      const spec = SYNC_KIND_SPECS[item.kind];
      const blobs: Record<string, BlobRef> = {};
      for (const column of spec.files) {
        const stored = item.row[column];
        if (stored === null || stored === undefined || !files) continue;
        const blob = await files.describe(item.kind, column, stored);
        if (blob) blobs[column] = blob;
      }
      if (spec.files.includes('encrypted_file_path') && !blobs.encrypted_file_path) continue;
      const blobIds = Object.fromEntries(Object.entries(blobs).map(([column, blob]) => [column, blob.id]));
      const hash = await contentHash(keys, dataKey, item.kind, item.row, blobIds);
      records.push({ ...base, deleted: false, hash, row: portableRow(item.kind, item.row), blobs });
    }
    return records;
  } finally {
    wipeSyncKeys(keys);
  }
}

// The records of items whose revision differs from the one this device last wrote to its journal.
async function unpublishedRecords(vaultId: string, dataKey: Uint8Array, files: BlobStore | undefined): Promise<SyncRecord[]> {
  const db = await getDatabase();
  const published = new Map<string, string>();
  for (const row of await db.getAllAsync<{ kind: string; item_id: string; rev: string }>('SELECT kind, item_id, rev FROM sync_published WHERE vault_id = ?', vaultId)) {
    if (isSyncKind(row.kind)) published.set(syncKey(row.kind, row.item_id), row.rev);
  }
  return (await currentRecords(vaultId, dataKey, files)).filter((record) => published.get(syncKey(record.kind, record.itemId)) !== record.rev);
}
