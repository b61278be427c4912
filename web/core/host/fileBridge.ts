// The picked backup file and the staged files, both of which live on the host. Host failures reach
// the caller as the host sent them ({code, message} for the vault store's errors).

import { invoke } from './ipc';

export { StagedFileRef } from './stagedFileRef';

/** The pseudo URI under which backup readers read the host's picked file. */
export const PICKED_BACKUP_URI = 'file:///desktop/picked-backup';
/** The piece usually asked of the host in one read. */
export const READ_PIECE_BYTES = 1_048_576;
/** The largest piece the host answers in one read. */
export const LARGEST_READ_BYTES = 4_194_304;

export const NOTHING_PICKED_TEXT = 'Choose the backup file first.';
export const BACKUP_CHANGED_TEXT = 'The backup file changed while Bryndlemar was reading it. Choose it again.';

/** A refusal about the picked file, coded and worded as the host's own, so the screens show it as one. */
export class PickedFileError extends Error {
  readonly code = 'import';
  constructor(message: string) {
    super(message);
    this.name = 'PickedFileError';
  }
}

export interface PickedInfo {
  name: string;
  folder: string;
  size: number;
}

export interface PieceReader {
  size: number;
  read(count: number): Promise<Uint8Array>;
  close(): void;
}

export interface StagedWriter {
  write(bytes: Uint8Array): Promise<void>;
  close(): Promise<void>;
}

/** Shows the host's open-file dialog; null when the user cancelled it. */
export function pickBackupFile(): Promise<PickedInfo | null> {
  return invoke<PickedInfo | null>('import_pick');
}

export function pickedBackupFile(): Promise<PickedInfo | null> {
  return invoke<PickedInfo | null>('import_picked');
}

/** Bytes of the picked file from the offset; empty at its end. */
export async function readPickedBackup(offset: number, length: number): Promise<Uint8Array> {
  const reply = await invoke<ArrayBuffer | number[]>('import_read', { offset, length });
  return Array.isArray(reply) ? Uint8Array.from(reply) : new Uint8Array(reply);
}

export async function forgetPickedBackup(): Promise<void> {
  await invoke('import_forget');
}

export async function deletePickedBackup(): Promise<void> {
  await invoke('import_delete_picked');
}

/** Creates (or truncates) a staged file with these bytes, or appends them. */
export async function writeStagedFile(name: string, bytes: Uint8Array, append: boolean): Promise<void> {
  await invoke('import_stage_write', bytes, { headers: { 'bd-name': name, 'bd-append': append ? '1' : '0' } });
}

/** Writes as writeStagedFile does, then gives the lower-case hex SHA-256 of the whole staged file. */
export async function writeStagedFileHashed(name: string, bytes: Uint8Array, append: boolean): Promise<string | null> {
  return invoke<string | null>('import_stage_write', bytes, { headers: { 'bd-name': name, 'bd-append': append ? '1' : '0', 'bd-hash': '1' } });
}

export async function deleteStagedFile(name: string): Promise<void> {
  await invoke('import_stage_delete', { name });
}

/**
 * Reads the picked file in pieces of at most 4 MiB, never past the size it was given. A file that
 * answers with less than that size holds is no longer the file that was measured: that is an
 * error, never an early end.
 */
export function openPickedReader(size: number, offset = 0): PieceReader {
  let position = Math.min(Math.max(offset, 0), size);
  return {
    size,
    async read(count: number): Promise<Uint8Array> {
      const wanted = Math.min(count, LARGEST_READ_BYTES, size - position);
      if (!(wanted > 0)) return new Uint8Array(0);
      const bytes = await readPickedBackup(position, wanted);
      // The host answers every byte asked for below the size it had when it was picked.
      if (bytes.length < wanted) throw new PickedFileError(BACKUP_CHANGED_TEXT);
      position += bytes.length;
      return bytes;
    },
    close() {},
  };
}

/** Streams one staged file: a create, then appends. Callers await each write before the next. */
export function openStagedWriter(name: string): StagedWriter {
  let written = false;
  let closed = false;
  return {
    async write(bytes: Uint8Array): Promise<void> {
      if (closed) throw new Error('Writer is closed');
      const append = written;
      written = true;
      await writeStagedFile(name, bytes, append);
    },
    async close(): Promise<void> {
      if (closed) return;
      closed = true;
      // An empty payload still leaves an empty staged file for the row that names it.
      if (!written) await writeStagedFile(name, new Uint8Array(0), false);
    },
  };
}
