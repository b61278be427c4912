// The host's read-only access to sync folders the user chose. A folder is named by its token; paths
// inside it are relative and use "/". The host refuses anything outside the folder and never writes.

import { invoke } from './ipc';

export interface FolderRef {
  token: string;
  name: string;
}

export interface FolderEntry {
  name: string;
  isDirectory: boolean;
  size: number;
  /** False for a cloud drive's placeholder of a file not brought down yet. */
  downloaded: boolean;
}

export type FolderStatus = 'ok' | 'missing' | 'no_access';

/** A failed folder command, with the host's code: "no_access", "bad_path", "failed", or "ipc" for anything else. */
export class SyncFolderError extends Error {
  readonly code: string;
  constructor(code: string, message: string = code) {
    super(message);
    this.name = 'SyncFolderError';
    this.code = code;
  }
}

async function call<T>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  try {
    return await invoke<T>(cmd, args);
  } catch (rejection) {
    if (typeof rejection === 'string' && ['no_access', 'bad_path', 'failed'].includes(rejection)) throw new SyncFolderError(rejection);
    const message = rejection instanceof Error ? rejection.message : String(rejection);
    throw new SyncFolderError('ipc', message);
  }
}

/** Shows the folder dialog; null when the user cancelled it. */
export function pickSyncFolder(): Promise<FolderRef | null> {
  return call<FolderRef | null>('sync_folder_pick');
}

export async function checkSyncFolder(token: string): Promise<FolderStatus> {
  return (await call<{ status: FolderStatus }>('sync_folder_check', { token })).status;
}

export function listSyncFolder(token: string, path: string): Promise<FolderEntry[]> {
  return call<FolderEntry[]>('sync_folder_list', { token, path });
}

/** A file's bytes as standard base64, or null when it is missing, no regular file or over 64 MiB. */
export function readSyncFolderFile(token: string, path: string): Promise<string | null> {
  return call<string | null>('sync_folder_read', { token, path });
}

/** `readSyncFolderFile` without the base64: the file's bytes, or null. */
export async function readSyncFolderBytes(token: string, path: string): Promise<Uint8Array | null> {
  const value = await call<ArrayBuffer | Uint8Array | null>('sync_folder_read_bytes', { token, path });
  if (value === null) return null;
  return ArrayBuffer.isView(value) ? value : new Uint8Array(value);
}

/** The SHA-256 as hexadecimal of the bytes a read of the file gives, or null where it gives null. */
export function digestSyncFolderFile(token: string, path: string): Promise<string | null> {
  return call<string | null>('sync_folder_digest', { token, path });
}

/** Copies a file into the staging folder under `name`; its SHA-256 as hexadecimal, or null when missing. */
export function copyOutOfSyncFolder(token: string, path: string, name: string): Promise<string | null> {
  return call<string | null>('sync_folder_copy_out', { token, path, name });
}

export async function forgetSyncFolder(token: string): Promise<void> {
  await call('sync_folder_forget', { token });
}
