// Three-way merge planning: the local view of a vault against a peer's, item by item, against the
// revision last agreed with that peer. Pure logic over values in memory, which hands the page's thread
// back now and then: a first merge plans a whole vault.

import { CONFLICT_COPY_LABEL } from '../../core/protocol/labels';
import { sha256, utf8Bytes } from '../../core/crypto';
import { cheapSteps, handBack, sortedPaced } from '../../core/pacing';
import { parseSyncKey } from './kinds';
import { hex, revDevice, reviveRev } from './revisions';

export interface MergeEntry {
  /** The item's sync key. */
  id: string;
  rev: string;
  deleted: boolean;
  /** Empty when not computed. */
  contentHash: string;
  /** For a conflict copy, the sync key of the item it was copied from. */
  conflictOf?: string | null;
}

export type MergeView = ReadonlyMap<string, MergeEntry>;
export type MergeBase = ReadonlyMap<string, string>;

export type MergeReason =
  | 'only local'
  | 'only remote'
  | 'remote changed'
  | 'local changed'
  | 'both deleted'
  | 'edit beats delete'
  | 'same content'
  | 'peer wins';

export type Side = 'local' | 'remote';

export type MergeStep =
  | { type: 'push'; id: string; reason: MergeReason }
  | { type: 'pull'; id: string; reason: MergeReason }
  | { type: 'revive'; id: string; from: Side; rev: string }
  | { type: 'conflict'; id: string; winner: Side; copyId: string; copyFrom: Side };

export type CopyKeyFunction = (syncKey: string, losingRev: string) => string;

/**
 * The item id of the copy kept when two edits conflict: a version-8 UUID hashed from the item and
 * the losing revision, so both devices of a conflict make the same copy.
 */
export function conflictCopyId(syncKey: string, losingRev: string): string {
  const bytes = sha256(utf8Bytes(`${CONFLICT_COPY_LABEL}${syncKey}:${losingRev}`)).slice(0, 16);
  bytes[6] = ((bytes[6] as number) & 0x0f) | 0x80;
  bytes[8] = ((bytes[8] as number) & 0x3f) | 0x80;
  const h = hex(bytes);
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

/** The sync key of a conflict copy: the same kind, the copy's id. */
export function copyKeyFor(syncKey: string, losingRev: string): string {
  const parsed = parseSyncKey(syncKey);
  if (!parsed) throw new Error('Bad sync key');
  return `${parsed.kind}/${conflictCopyId(syncKey, losingRev)}`;
}

function decide(key: string, local: MergeEntry | undefined, remote: MergeEntry | undefined, base: string | undefined, copyKey: CopyKeyFunction): MergeStep | null {
  if (local && remote && local.rev === remote.rev) return null;
  if (local && !remote) return { type: 'push', id: key, reason: 'only local' };
  if (!local && remote) return { type: 'pull', id: key, reason: 'only remote' };
  if (!local || !remote) return null;

  const localChanged = base === undefined || local.rev > base;
  const remoteChanged = base === undefined || remote.rev > base;
  if (!localChanged && !remoteChanged) return null;
  if (!localChanged) return { type: 'pull', id: key, reason: 'remote changed' };
  if (!remoteChanged) return { type: 'push', id: key, reason: 'local changed' };

  const localWins = local.rev > remote.rev;
  if (local.deleted && remote.deleted) {
    return localWins ? { type: 'push', id: key, reason: 'both deleted' } : { type: 'pull', id: key, reason: 'both deleted' };
  }
  if (local.deleted !== remote.deleted) {
    const editing: Side = local.deleted ? 'remote' : 'local';
    const [edit, deletion] = editing === 'local' ? [local, remote] : [remote, local];
    if (edit.rev < deletion.rev) return { type: 'revive', id: key, from: editing, rev: reviveRev(deletion.rev, edit.rev) };
    return editing === 'local' ? { type: 'push', id: key, reason: 'edit beats delete' } : { type: 'pull', id: key, reason: 'edit beats delete' };
  }
  if (local.contentHash === remote.contentHash) {
    return localWins ? { type: 'push', id: key, reason: 'same content' } : { type: 'pull', id: key, reason: 'same content' };
  }
  const winner: Side = localWins ? 'local' : 'remote';
  const loser = localWins ? remote : local;
  return { type: 'conflict', id: key, winner, copyId: copyKey(key, loser.rev), copyFrom: localWins ? 'remote' : 'local' };
}

/** The steps that bring both views together, one per item that needs one, in sync-key order. */
export async function planMerge(local: MergeView, remote: MergeView, base: MergeBase, copyKey: CopyKeyFunction = conflictCopyId): Promise<MergeStep[]> {
  const keys = [...local.keys()];
  for (const key of remote.keys()) if (!local.has(key)) keys.push(key);
  const steps: MergeStep[] = [];
  const sliceUp = cheapSteps();
  for (const key of await sortedPaced(keys)) {
    const step = decide(key, local.get(key), remote.get(key), base.get(key), copyKey);
    if (step) steps.push(step);
    if (sliceUp()) await handBack();
  }
  return steps;
}

/** What a plan means: the views both sides end with, and the base they then agree on. */
export function applyPlan(
  local: MergeView,
  remote: MergeView,
  steps: readonly MergeStep[],
): { local: Map<string, MergeEntry>; remote: Map<string, MergeEntry>; base: Map<string, string> } {
  const nextLocal = new Map(local);
  const nextRemote = new Map(remote);
  for (const step of steps) {
    const l = local.get(step.id);
    const r = remote.get(step.id);
    if (step.type === 'push' && l) nextRemote.set(step.id, l);
    else if (step.type === 'pull' && r) nextLocal.set(step.id, r);
    else if (step.type === 'revive') {
      const from = step.from === 'local' ? l : r;
      if (!from) continue;
      const revived = { ...from, rev: step.rev };
      nextLocal.set(step.id, revived);
      nextRemote.set(step.id, revived);
    } else if (step.type === 'conflict' && l && r) {
      const [winner, loser] = step.winner === 'local' ? [l, r] : [r, l];
      nextLocal.set(step.id, winner);
      nextRemote.set(step.id, winner);
      const copy = local.get(step.copyId) ?? remote.get(step.copyId) ?? { ...loser, id: step.copyId, conflictOf: step.id };
      if (!nextLocal.has(step.copyId)) nextLocal.set(step.copyId, copy);
      if (!nextRemote.has(step.copyId)) nextRemote.set(step.copyId, copy);
    }
  }
  const base = new Map<string, string>();
  for (const [key, entry] of nextLocal) base.set(key, entry.rev);
  return { local: nextLocal, remote: nextRemote, base };
}

/** The base to plan against: empty once the peer has been away longer than tombstones are kept. */
export function effectiveBase(base: MergeBase, lastSyncMs: number | null, now: number, retentionMs: number): MergeBase {
  if (lastSyncMs !== null && now - lastSyncMs > retentionMs) return new Map();
  return base;
}

/**
 * The plan of a side that never sends anything and takes the peer's version. Pushes and conflicts
 * become pulls and no copy is made; a local-only item stays. A pull never takes a peer's version
 * over a newer revision held here: with several devices, a device that has not caught up still
 * shows the revision agreed with it before, and taking it would set this copy back in time (or
 * bring back an item another device deleted) until that device catches up. A revision this side
 * stamped itself (sync turned on for a vault restored from a backup) is no such version: another
 * device's version is taken over it.
 */
export async function oneWayPlan(steps: readonly MergeStep[], local: MergeView, remote: MergeView, ownDevice: string | null = null): Promise<MergeStep[]> {
  const converted: MergeStep[] = [];
  const sliceUp = cheapSteps();
  for (const step of steps) {
    if (sliceUp()) await handBack();
    let next: MergeStep | null;
    if (step.type === 'push') next = step.reason === 'only local' ? null : { type: 'pull', id: step.id, reason: 'peer wins' };
    else if (step.type === 'conflict') next = { type: 'pull', id: step.id, reason: 'peer wins' };
    else if (step.type === 'revive' && step.from === 'local') next = { type: 'pull', id: step.id, reason: 'peer wins' };
    else next = step;
    if (next?.type === 'pull') {
      const held = local.get(step.id);
      const offered = remote.get(step.id);
      if (held && offered && offered.rev < held.rev && !(revDevice(held.rev) === ownDevice && revDevice(offered.rev) !== ownDevice)) next = null;
    }
    if (next) converted.push(next);
  }
  return converted;
}
