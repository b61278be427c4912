// The desktop's side of a direct sync: it shows the code, reaches the phone through the host's raw
// link, writes the phone's changes inside an import session, and stages each incoming file, taken
// only when its bytes hash to the id the phone's record names.
import { newId } from '../../core/backup/importVault';
import { desktopImportCommands } from '../../core/database/desktopDatabase';
import { deleteStagedFile, StagedFileRef, writeStagedFile, writeStagedFileHashed } from '../../core/host/fileBridge';
import { invoke } from '../../core/host/ipc';
import { holdDesktopAutoLock } from '../../desktop/lock/autoLockHold';
import { isMacPlatform } from '../../desktop/shortcuts/keys';
import type { BlobRef } from '../engine/records';
import type { DesktopSyncOutcome, ImportSession } from '../folder';
import { inImportSession } from '../folder/session';
import { desktopLink } from './desktopLink';
import type { BlobSink, DirectSyncDeps, DirectSyncOutcome } from './protocol';
import { startShowingCode, type DirectSyncSession } from './session';

/** The one-way write window: one import session per call, committed whole or aborted. */
export function importWrites(vaultId: string, commands: ImportSession = desktopImportCommands): <T>(work: () => Promise<T>) => Promise<T> {
  return <T>(work: () => Promise<T>): Promise<T> => inImportSession(commands, vaultId, work);
}

export interface StagedFileOps {
  write(name: string, bytes: Uint8Array, append: boolean): Promise<void>;
  /** A write that then gives the hash of the whole file, as hash() does: a file's last write. */
  writeAndHash(name: string, bytes: Uint8Array, append: boolean): Promise<string | null>;
  remove(name: string): Promise<void>;
  /** Lower-case hex SHA-256 of the staged file, or null when there is none. */
  hash(name: string): Promise<string | null>;
}

export const STAGED_FILE_OPS: StagedFileOps = {
  write: writeStagedFile,
  writeAndHash: writeStagedFileHashed,
  remove: deleteStagedFile,
  hash: (name) => invoke<string | null>('import_stage_hash', { name }),
};

// Bytes gathered before one staged write. Each write is a round trip to the host; one runs while
// the next mebibyte arrives, so the link does not wait on the disk.
export const STAGE_WRITE_BYTES = 1_048_576;

/** One phone file into the staging folder, written in the order its chunks arrive. */
export function stagedFileSink(blob: Pick<BlobRef, 'id'>, ops: StagedFileOps = STAGED_FILE_OPS, gather = STAGE_WRITE_BYTES): BlobSink & { readonly name: string } {
  const name = `${newId()}.enc`;
  let written = false;
  let pending: Uint8Array[] = [];
  let pendingBytes = 0;
  // The write in flight; a failed one fails the next write or the finish.
  let inFlight: Promise<void> = Promise.resolve();
  const gathered = () => {
    const bytes = new Uint8Array(pendingBytes);
    let at = 0;
    for (const piece of pending) {
      bytes.set(piece, at);
      at += piece.length;
    }
    pending = [];
    pendingBytes = 0;
    return bytes;
  };
  const flush = async () => {
    await inFlight;
    const bytes = gathered();
    const append = written;
    written = true;
    inFlight = ops.write(name, bytes, append);
    inFlight.catch(() => {});
  };
  return {
    name,
    async write(bytes) {
      pending.push(bytes);
      pendingBytes += bytes.length;
      if (pendingBytes >= gather) await flush();
    },
    async finish() {
      await inFlight;
      let hash: string | null;
      // The last bytes and the check in one call; an empty file is still written, so that it exists.
      if (pendingBytes > 0 || !written) {
        const append = written;
        written = true;
        hash = await ops.writeAndHash(name, gathered(), append);
      } else {
        hash = await ops.hash(name);
      }
      if (hash === blob.id) return new StagedFileRef(name);
      await ops.remove(name).catch(() => {});
      return null;
    },
    async discard() {
      pending = [];
      pendingBytes = 0;
      await inFlight.catch(() => {});
      if (written) await ops.remove(name).catch(() => {});
    },
  };
}

interface NavigatorWithPlatform {
  platform?: string;
  userAgentData?: { platform?: string };
}

/** How this computer introduces itself to the phone. */
export function computerName(): string {
  if (isMacPlatform()) return 'Mac';
  const nav = (typeof navigator === 'undefined' ? {} : navigator) as NavigatorWithPlatform;
  const platform = nav.userAgentData?.platform || nav.platform || '';
  return platform.toLowerCase().includes('win') ? 'Windows PC' : 'Linux computer';
}

export function asDesktopOutcome(outcome: DirectSyncOutcome): DesktopSyncOutcome {
  if (outcome.passwordChanged) {
    return { ok: false, problem: 'password_changed', changed: outcome.applied, waiting: outcome.waiting, passwordChanged: outcome.passwordChanged };
  }
  return { ok: true, changed: outcome.applied, waiting: outcome.waiting };
}

/** The desktop's dependencies of a session for one vault. */
export function desktopSyncDeps(vaultId: string): DirectSyncDeps {
  return {
    link: desktopLink(),
    vaultId,
    deviceName: computerName(),
    now: () => Date.now(),
    hold: holdDesktopAutoLock,
    hashFile: () => Promise.reject(new Error('not used on the desktop')),
    oneWay: { writes: importWrites(vaultId), receiveFile: (blob) => stagedFileSink(blob) },
  };
}

/** Shows a sync code for the vault and takes the phone's changes. */
export function startPhoneSync(vaultId: string): DirectSyncSession {
  return startShowingCode(desktopSyncDeps(vaultId));
}
