// What folder sync needs of the shell: the folder dialog, the host's read-only folder commands, the
// staging of payloads and the import session. Tests hand in their own.

import { desktopImportCommands } from '../../core/database/desktopDatabase';
import { checkSyncFolder, forgetSyncFolder, pickSyncFolder, type FolderRef, type FolderStatus } from '../../core/host/syncFolders';
import { desktopFileStore, hostFolderReader } from '../engine/hostFolder';
import type { SyncFolderReader } from '../engine/folder';
import type { BlobStore } from '../engine/pass';
import type { SyncKeys } from '../engine/syncKeys';

export interface ImportSession {
  /** `snapshotFor`: the vault id to keep a snapshot under, "new-vault", or null for none. */
  begin(snapshotFor: string | null): Promise<void>;
  commit(): Promise<void>;
  abort(): Promise<void>;
}

export interface SyncDeps {
  /** The folder dialog; null when cancelled. */
  pick(): Promise<FolderRef | null>;
  check(token: string): Promise<FolderStatus>;
  folder(token: string): SyncFolderReader;
  blobs(token: string, keys: SyncKeys, syncId: string): BlobStore;
  session: ImportSession;
  forget(token: string): Promise<void>;
}

export const shellSyncDeps: SyncDeps = {
  pick: pickSyncFolder,
  check: checkSyncFolder,
  folder: hostFolderReader,
  blobs: desktopFileStore,
  session: desktopImportCommands,
  forget: forgetSyncFolder,
};
