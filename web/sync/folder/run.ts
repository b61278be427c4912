// A folder run: bring the desktop copy of a linked vault up to date from the phone's sync folder, one
// way, in one import session. A run never fails; every problem becomes an outcome for the sync bar.

import { decrypt, wipe } from '../../core/crypto';
import { VaultLockedError } from '../../core/crypto/errors';
import { getDEK, getLockEpoch, isUnlocked, onDEKWiped } from '../../core/dataKey/holder';
import { databaseGeneration } from '../../core/database/generation';
import { deleteStagedFile, StagedFileRef } from '../../core/host/fileBridge';
import { getVault } from '../../core/repositories/vaults';
import { checkEnvelope, EnvelopeError, envelopesNewestFirst, findVaults, verifyEnvelope, type SyncEnvelope } from '../engine/envelope';
import { readPeers, trailHolds, type FolderTrail, type OpenedFile, type OpenedFiles } from '../engine/folder';
import { checkKnownRecords, readHeldRevisions, syncVault, type BlobStore, type SyncPeer } from '../engine/pass';
import { getSyncVault, recordSyncRun, type SyncVaultState } from '../engine/store';
import { deriveSyncKeys, wipeSyncKeys, type SyncKeys } from '../engine/syncKeys';
import { shellSyncDeps, type SyncDeps } from './deps';
import { VERIFICATION_STRING } from './open';
import { inImportSession } from './session';
import { forgetSettled, linkDigest, noteSettled, settledFor } from './settled';

export type SyncProblem =
  | 'not_set_up'
  | 'locked'
  | 'folder_missing'
  | 'no_access'
  | 'needs_update'
  | 'waiting_files'
  | 'folder_changed'
  | 'tampered'
  | 'password_changed'
  | 'failed';

export interface DesktopSyncOutcome {
  ok: boolean;
  problem?: SyncProblem;
  /** Items changed by the run. */
  changed: number;
  /** Records and files not brought this time. */
  waiting: number;
  /** With "password_changed": the authentic newer envelope. */
  passwordChanged?: SyncEnvelope;
}

function problem(kind: SyncProblem, passwordChanged?: SyncEnvelope): DesktopSyncOutcome {
  return passwordChanged ? { ok: false, problem: kind, changed: 0, waiting: 0, passwordChanged } : { ok: false, problem: kind, changed: 0, waiting: 0 };
}

// The payloads a run staged: a record that waits for its other file, a skipped write or an aborted
// session leaves them in the staging folder, where they are removed once the run ends.
class StagedNames {
  private readonly names: string[] = [];
  readonly store: BlobStore;

  constructor(inner: BlobStore) {
    this.store = {
      describe: (kind, column, stored) => inner.describe(kind, column, stored),
      fetch: async (kind, column, itemId, blob) => {
        const value = await inner.fetch(kind, column, itemId, blob);
        if (value instanceof StagedFileRef) this.names.push(value.name);
        return value;
      },
      duplicate: (kind, column, stored, newItemId) => inner.duplicate(kind, column, stored, newItemId),
    };
  }

  async removeAll(): Promise<void> {
    for (const name of this.names.splice(0)) await deleteStagedFile(name).catch(() => {});
  }
}

// The large files each vault's last run opened, kept while the vault stays unlocked: a journal
// that still holds the same bytes is not read and opened again at the next run.
const openedByVault = new Map<string, { epoch: number; files: Map<string, OpenedFile> }>();
onDEKWiped(() => openedByVault.clear());

// What one run may take from the last run's files, and what it leaves for the next: only the
// files it used, so that nothing piles up.
class OpenedThisRun implements OpenedFiles {
  private readonly before: Map<string, OpenedFile> | undefined;
  private readonly used = new Map<string, OpenedFile>();

  constructor(
    private readonly vaultId: string,
    private readonly epoch: number,
  ) {
    const held = openedByVault.get(vaultId);
    this.before = held?.epoch === epoch ? held.files : undefined;
  }

  get(path: string): OpenedFile | undefined {
    return this.before?.get(path);
  }

  set(path: string, file: OpenedFile): void {
    this.used.set(path, file);
  }

  /** Leaves the files for the next run, unless the vault was locked since this one began. */
  keep(): void {
    if (getLockEpoch() === this.epoch && isUnlocked()) openedByVault.set(this.vaultId, { epoch: this.epoch, files: this.used });
  }
}

// Asks the database afresh after the run wrote, since the writes may have settled what was read;
// called once the outcome is out, so that the bar does not wait for another read of every item.
// Never fails: a failure only loses the next run's shortcut.
async function rememberIfSettled(
  vaultId: string,
  state: SyncVaultState,
  read: { peers: SyncPeer[]; waiting: number; trail?: FolderTrail },
  known?: { settled: boolean; reads: { generation: number }; until: number },
): Promise<void> {
  await forgetSettled(vaultId);
  let verdict = known;
  try {
    verdict ??= await checkKnownRecords(vaultId, read.peers, Date.now());
  } catch {
    return;
  }
  if (!verdict.settled || !read.trail || !state.folderToken || !state.syncId) return;
  await noteSettled(vaultId, state.syncId, {
    generation: verdict.reads.generation,
    until: verdict.until,
    link: linkDigest(state),
    waiting: read.waiting,
    trail: read.trail,
  });
}

const running = new Map<string, Promise<DesktopSyncOutcome>>();

/** Brings the vault up to date from its folder. A call while a run for the vault is under way shares that run. */
export function runDesktopSync(vaultId: string, deps: SyncDeps = shellSyncDeps): Promise<DesktopSyncOutcome> {
  const held = running.get(vaultId);
  if (held) return held;
  const run = runOnce(vaultId, deps).finally(() => {
    if (running.get(vaultId) === run) running.delete(vaultId);
  });
  running.set(vaultId, run);
  return run;
}

async function opensCheckText(verificationToken: string, dataKey: Uint8Array): Promise<boolean> {
  try {
    return (await decrypt(verificationToken, dataKey)) === VERIFICATION_STRING;
  } catch {
    return false;
  }
}

// The bookkeeping of a run that changed nothing is written only when it would change what is
// recorded, so that a vault that has nothing new costs no import session.
function recordIsStale(state: SyncVaultState, waiting: number): boolean {
  return state.lastSyncAt === null || state.waiting !== waiting || (waiting === 0 && state.lastFullSyncAt === null);
}

async function runOnce(vaultId: string, deps: SyncDeps): Promise<DesktopSyncOutcome> {
  if (!isUnlocked()) return problem('locked');
  const epoch = getLockEpoch();
  const guard = () => {
    if (getLockEpoch() !== epoch || !isUnlocked()) throw new VaultLockedError();
  };
  let dataKey: Uint8Array | null = null;
  let keys: SyncKeys | null = null;
  try {
    dataKey = getDEK();
    const state = await getSyncVault(vaultId);
    if (!state || !state.enabled || !state.syncId || !state.folderToken) return problem('not_set_up');
    const { syncId, folderToken } = state;
    if (!(await opensCheckText((await getVault(vaultId)).verificationToken, dataKey))) return problem('locked');

    const status = await deps.check(folderToken);
    guard();
    if (status === 'missing') return problem('folder_missing');
    if (status !== 'ok') return problem('no_access');

    const folder = deps.folder(folderToken);
    const found = (await findVaults(folder)).find((vault) => vault.syncId === syncId);
    if (!found || found.envelopes.length === 0) {
      // Envelopes that only a newer program reads are there: the files did not go away.
      if (found?.needsUpdate) return problem('needs_update');
      return problem(state.lastSyncAt !== null ? 'folder_changed' : 'waiting_files');
    }
    if (found.needsUpdate) return problem('needs_update');

    let authentic: SyncEnvelope | null = null;
    for (const { envelope } of envelopesNewestFirst(found.envelopes.filter((entry) => entry.envelope.vaultId === vaultId))) {
      if (await verifyEnvelope(envelope, dataKey)) {
        authentic = envelope;
        break;
      }
    }
    if (!authentic) return problem('tampered');
    if ((await checkEnvelope(vaultId, authentic)).status === 'password_changed') return problem('password_changed', authentic);

    const opened = new OpenedThisRun(vaultId, epoch);
    const prefetched = new Map<string, Uint8Array | null>();
    const settled = await settledFor(vaultId, state, (waiting) => recordIsStale(state, waiting));
    if (settled) {
      const holds = await trailHolds(folder, syncId, state.deviceId, settled.trail, { opened, prefetched });
      guard();
      if (holds && settled.generation === databaseGeneration()) return { ok: true, changed: 0, waiting: settled.waiting };
      await forgetSettled(vaultId);
    }

    keys = await deriveSyncKeys(dataKey);
    // The vault's revisions are read while the folder is: the host serves both side by side. What
    // was agreed with a device is read only for a record that is newer here than in the vault, so
    // that a run that finds nothing new reads no table of every item's base.
    const held = readHeldRevisions(vaultId);
    held.catch(() => {});
    const read = await readPeers(folder, keys, syncId, state.deviceId, { opened, prefetched, trail: true });
    const { peers, waiting: folderWaiting } = read;
    guard();
    opened.keep();

    const known = await checkKnownRecords(vaultId, peers, Date.now(), await held);
    if (known.settled) {
      if (recordIsStale(state, folderWaiting)) {
        await inImportSession(deps.session, vaultId, async () => {
          guard();
          await recordSyncRun(vaultId, { at: new Date().toISOString(), waiting: folderWaiting, problem: null });
          guard();
        });
        void rememberIfSettled(vaultId, state, read);
      } else await rememberIfSettled(vaultId, state, read, known);
      return { ok: true, changed: 0, waiting: folderWaiting };
    }

    const staged = new StagedNames(deps.blobs(folderToken, keys, syncId));
    const runKey = dataKey;
    let leftOver = true;
    try {
      const outcome = await inImportSession(deps.session, vaultId, async () => {
        const pass = await syncVault(vaultId, peers, { dek: runKey, blobs: staged.store, guard, oneWay: true, reads: known.reads });
        const waiting = folderWaiting + pass.waiting + pass.failedPeers.length;
        guard();
        await recordSyncRun(vaultId, { at: new Date().toISOString(), waiting, problem: null });
        guard();
        // Every staged payload was bound into its row and removed by the host unless something waits.
        leftOver = waiting > 0;
        return { ok: true, changed: pass.applied - pass.sameContent, waiting };
      });
      if (outcome.waiting === folderWaiting) void rememberIfSettled(vaultId, state, read);
      return outcome;
    } finally {
      if (leftOver) await staged.removeAll();
    }
  } catch (error) {
    if (error instanceof VaultLockedError) return problem('locked');
    if (error instanceof EnvelopeError) return problem(error.code === 'needs_update' ? 'needs_update' : 'tampered');
    console.error('Desktop sync failed:', error instanceof Error ? error.message : 'Unknown error');
    return problem('failed');
  } finally {
    wipeSyncKeys(keys);
    wipe(dataKey);
  }
}
