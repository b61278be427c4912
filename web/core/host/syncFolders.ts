// The host's read-only access to sync folders the user chose. A folder is named by its token; paths
// inside it are relative and use "/". The host refuses anything outside the folder and never writes.

import { toByteArray } from '../crypto';
import { handBack, sliceIsUp } from '../pacing';
import { invoke, type InvokeOptions } from './ipc';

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

async function call<T>(cmd: string, args?: Record<string, unknown>, options?: InvokeOptions): Promise<T> {
  try {
    return await invoke<T>(cmd, args, options);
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

// A file's first piece of this many bytes comes as a message, as base64: most files of a sync
// folder are small, and a request each costs the page far more. A larger file comes again from its
// start a piece of READ_PIECE_BYTES at a time as raw bytes: a journal that holds a whole vault in
// one answer would hold the page's thread while it comes in. One that fits a piece is that piece,
// not a copy of it.
export const FIRST_PIECE_BYTES = 64 * 1024;
export const READ_PIECE_BYTES = 8 * 1024 * 1024;

/**
 * `readSyncFolderFile` without the base64: the file's bytes, or null. A file that changes while its
 * pieces come gives bytes that no longer open, and a digest that tells the next run to read again.
 */
export async function readSyncFolderBytes(token: string, path: string): Promise<Uint8Array | null> {
  const first = await call<string | null>('sync_folder_read', { token, path, offset: 0, length: FIRST_PIECE_BYTES }, { asMessage: true });
  if (first === null) return null;
  const head = toByteArray(first);
  if (head.length < FIRST_PIECE_BYTES) return head;
  const pieces: Uint8Array[] = [];
  let total = 0;
  for (;;) {
    const value = await call<ArrayBuffer | Uint8Array | null>('sync_folder_read_bytes', { token, path, offset: total, length: READ_PIECE_BYTES });
    if (value === null) return null;
    const piece = ArrayBuffer.isView(value) ? value : new Uint8Array(value);
    pieces.push(piece);
    total += piece.length;
    if (piece.length < READ_PIECE_BYTES) break;
  }
  if (pieces.length === 1) return pieces[0] as Uint8Array;
  const bytes = new Uint8Array(total);
  let at = 0;
  for (const piece of pieces) {
    bytes.set(piece, at);
    at += piece.length;
    if (sliceIsUp()) await handBack();
  }
  return bytes;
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
