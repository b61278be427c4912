// A sync folder as the desktop reaches it: read through the host's confined folder commands, and
// file payloads copied by the host straight into its staging folder, never through the page.

import { deleteStagedFile, StagedFileRef } from '../../core/host/fileBridge';
import {
  copyOutOfSyncFolder,
  digestSyncFolderFile,
  listSyncFolder,
  readSyncFolderBytes,
  readSyncFolderFile,
  SyncFolderError,
} from '../../core/host/syncFolders';
import { blobPath, type FolderListEntry, type SyncFolderReader } from './folder';
import type { BlobStore } from './pass';
import type { SyncKeys } from './syncKeys';

/** What every attempt to write a sync folder from the desktop fails with. */
export class FolderWriteRefused extends Error {
  constructor() {
    super('The desktop never writes to the sync folder.');
    this.name = 'FolderWriteRefused';
  }
}

/**
 * A folder that can be read and never written: the writing operations of a phone's folder exist so
 * that code written for both ends fails loudly here instead of reaching the host.
 */
export interface ReadOnlySyncFolder extends SyncFolderReader {
  copyIn(...args: unknown[]): Promise<never>;
  copyOut(...args: unknown[]): Promise<never>;
  writeAtomic(...args: unknown[]): Promise<never>;
  makeFolder(...args: unknown[]): Promise<never>;
  remove(...args: unknown[]): Promise<never>;
}

const refuse = async (): Promise<never> => {
  throw new FolderWriteRefused();
};

export function readOnlyFolder(
  list: (path: string) => Promise<FolderListEntry[]>,
  read: (path: string) => Promise<string | null>,
  more: Pick<SyncFolderReader, 'readBytes' | 'digest'> = {},
): ReadOnlySyncFolder {
  const folder: ReadOnlySyncFolder = { list, read, copyIn: refuse, copyOut: refuse, writeAtomic: refuse, makeFolder: refuse, remove: refuse };
  if (more.readBytes) folder.readBytes = more.readBytes;
  if (more.digest) folder.digest = more.digest;
  return folder;
}

/**
 * An entry the host refuses to open (a link that leads out of the folder) is none of the phone's:
 * it is passed over like a file that is not there yet, and the host has read nothing through it.
 */
async function unlessRefused<T>(reading: Promise<T>, passedOver: T): Promise<T> {
  try {
    return await reading;
  } catch (error) {
    if (error instanceof SyncFolderError && error.code === 'bad_path') return passedOver;
    throw error;
  }
}

export function hostFolderReader(token: string): ReadOnlySyncFolder {
  return readOnlyFolder(
    (path) => unlessRefused(listSyncFolder(token, path), []),
    (path) => unlessRefused(readSyncFolderFile(token, path), null),
    {
      readBytes: (path) => unlessRefused(readSyncFolderBytes(token, path), null),
      digest: (path) => unlessRefused(digestSyncFolderFile(token, path), null),
    },
  );
}

function stagedName(): string {
  return `${globalThis.crypto.randomUUID()}.enc`;
}

/**
 * The desktop's files for a pass. A payload is staged under a fresh name and bound into its row by
 * the host; one whose digest is not its id, or that the host refuses, is deleted at once or never
 * staged, and the item waits. The desktop keeps
 * file contents inside its rows, so it has no blob ids of its own to describe.
 */
export function desktopFileStore(token: string, keys: SyncKeys, syncId: string): BlobStore {
  return {
    describe: async () => null,
    async fetch(_kind, _column, _itemId, blob) {
      const name = stagedName();
      const digest = await unlessRefused(copyOutOfSyncFolder(token, await blobPath(keys, syncId, blob), name), null);
      if (digest === null) return null;
      if (digest !== blob.id) {
        await deleteStagedFile(name).catch(() => {});
        return null;
      }
      return new StagedFileRef(name);
    },
    duplicate: refuse,
  };
}
