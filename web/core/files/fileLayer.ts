// The file operations the import code shares with the phone app. On the desktop a URI names one of
// four things: the host's picked backup file, a stored vault file (staged on the host), an entry
// of the page's in-memory store, or something outside that only a fetch can read.

import { fromByteArray, toByteArray, utf8Bytes, utf8Text } from '../crypto/encoding';
import {
  BACKUP_CHANGED_TEXT,
  deleteStagedFile,
  NOTHING_PICKED_TEXT,
  openPickedReader,
  PickedFileError,
  openStagedWriter,
  PICKED_BACKUP_URI,
  pickedBackupFile,
  READ_PIECE_BYTES,
  readPickedBackup,
  writeStagedFile,
  type PieceReader,
  type StagedWriter,
} from '../host/fileBridge';
import { cacheDirectory, documentDirectory, MEMORY_ROOT, VAULT_FILES_DIRECTORY, type Encoding } from './roots';

export { cacheDirectory, documentDirectory, EncodingType } from './roots';
export type { Encoding } from './roots';

export type FileInfo = { exists: true; uri: string; size: number } | { exists: false };
export type ByteReader = PieceReader;
export type ByteWriter = StagedWriter;
export interface ListedFile {
  uri: string;
  name: string;
  modifiedMs: number;
}

type UriKind = { kind: 'picked' } | { kind: 'vault'; name: string } | { kind: 'memory' } | { kind: 'other' };

function classify(uri: string): UriKind {
  if (uri === PICKED_BACKUP_URI) return { kind: 'picked' };
  if (uri.startsWith(VAULT_FILES_DIRECTORY) && uri.length > VAULT_FILES_DIRECTORY.length) {
    return { kind: 'vault', name: decodeURIComponent(uri.slice(VAULT_FILES_DIRECTORY.length)) };
  }
  if (uri.startsWith(MEMORY_ROOT)) return { kind: 'memory' };
  return { kind: 'other' };
}

// The in-memory store: empty at every page load, never persisted.
const store = new Map<string, { bytes: Uint8Array; modifiedMs: number }>();
let pickedSize = 0;
let fetchedCopies = 0;

function put(uri: string, bytes: Uint8Array): void {
  store.set(uri, { bytes, modifiedMs: Date.now() });
}

function stored(uri: string): Uint8Array {
  const entry = store.get(uri);
  if (!entry) throw new Error(`File not found: ${uri}`);
  return entry.bytes;
}

function outsideRoot(uri: string): Error {
  return new Error(`Can't write outside ${MEMORY_ROOT} on web: ${uri}`);
}

function encode(bytes: Uint8Array, encoding: Encoding | undefined): string {
  return encoding === 'base64' ? fromByteArray(bytes) : utf8Text(bytes);
}

function decode(text: string, encoding: Encoding | undefined): Uint8Array {
  return encoding === 'base64' ? toByteArray(text) : utf8Bytes(text);
}

async function fetchBytes(uri: string): Promise<Uint8Array> {
  const response = await fetch(uri);
  if (!response.ok) throw new Error(`Could not read ${uri}: status ${response.status}`);
  return new Uint8Array(await response.arrayBuffer());
}

async function readWholePicked(): Promise<Uint8Array> {
  const pieces: Uint8Array[] = [];
  let offset = 0;
  for (;;) {
    const piece = await readPickedBackup(offset, READ_PIECE_BYTES);
    if (piece.length === 0) break;
    pieces.push(piece);
    offset += piece.length;
  }
  // Once measured, the file must read to exactly that size: anything else is another file.
  if (pickedSize > 0 && offset !== pickedSize) throw new PickedFileError(BACKUP_CHANGED_TEXT);
  const whole = new Uint8Array(offset);
  let at = 0;
  for (const piece of pieces) {
    whole.set(piece, at);
    at += piece.length;
  }
  return whole;
}

function memoryReader(bytes: Uint8Array, offset: number): ByteReader {
  let position = Math.min(Math.max(offset, 0), bytes.length);
  return {
    size: bytes.length,
    async read(count: number): Promise<Uint8Array> {
      const end = Math.min(position + Math.max(count, 0), bytes.length);
      const piece = bytes.slice(position, end);
      position = end;
      return piece;
    },
    close() {},
  };
}

function memoryWriter(uri: string, append: boolean): ByteWriter {
  const start = append ? (store.get(uri)?.bytes ?? new Uint8Array(0)) : new Uint8Array(0);
  let buffer = new Uint8Array(Math.max(start.length * 2, 1024));
  buffer.set(start);
  let length = start.length;
  let closed = false;
  put(uri, buffer.subarray(0, length));
  return {
    async write(bytes: Uint8Array): Promise<void> {
      if (closed) throw new Error('Writer is closed');
      if (length + bytes.length > buffer.length) {
        const grown = new Uint8Array(Math.max(buffer.length * 2, length + bytes.length));
        grown.set(buffer.subarray(0, length));
        buffer = grown;
      }
      buffer.set(bytes, length);
      length += bytes.length;
      put(uri, buffer.subarray(0, length));
    },
    async close(): Promise<void> {
      closed = true;
    },
  };
}

export async function getInfoAsync(uri: string): Promise<FileInfo> {
  const target = classify(uri);
  if (target.kind === 'picked') {
    const info = await pickedBackupFile();
    return info ? { exists: true, uri, size: info.size } : { exists: false };
  }
  if (target.kind === 'other') {
    try {
      return { exists: true, uri, size: (await fetchBytes(uri)).length };
    } catch {
      return { exists: false };
    }
  }
  const entry = store.get(uri);
  return entry ? { exists: true, uri, size: entry.bytes.length } : { exists: false };
}

export async function readAsStringAsync(uri: string, options: { encoding?: Encoding } = {}): Promise<string> {
  const target = classify(uri);
  if (target.kind === 'picked') return encode(await readWholePicked(), options.encoding);
  if (target.kind === 'other') return encode(await fetchBytes(uri), options.encoding);
  return encode(stored(uri), options.encoding);
}

export async function writeAsStringAsync(uri: string, text: string, options: { encoding?: Encoding } = {}): Promise<void> {
  const target = classify(uri);
  if (target.kind === 'vault') await writeStagedFile(target.name, decode(text, options.encoding), false);
  else if (target.kind === 'memory') put(uri, decode(text, options.encoding));
}

export async function deleteAsync(uri: string): Promise<void> {
  const target = classify(uri);
  if (target.kind === 'vault') await deleteStagedFile(target.name);
  else if (target.kind === 'memory') store.delete(uri);
}

export async function openByteReader(uri: string, offset = 0): Promise<ByteReader> {
  const target = classify(uri);
  if (target.kind === 'picked') return openPickedReader(pickedSize, offset);
  if (target.kind === 'other') throw new Error(`File not found: ${uri}`);
  return memoryReader(stored(uri), offset);
}

export async function openByteWriter(uri: string, options: { append?: boolean } = {}): Promise<ByteWriter> {
  const target = classify(uri);
  if (target.kind === 'picked' || target.kind === 'other') throw outsideRoot(uri);
  if (target.kind === 'vault' && !options.append) return openStagedWriter(target.name);
  return memoryWriter(uri, options.append === true);
}

/** Makes a URI readable: remembers the picked file's size, or fetches another URI into the cache. */
export async function prepareForReading(uri: string): Promise<string> {
  const target = classify(uri);
  if (target.kind === 'picked') {
    const info = await pickedBackupFile();
    if (!info) throw new PickedFileError(NOTHING_PICKED_TEXT);
    pickedSize = info.size;
    return uri;
  }
  if (target.kind !== 'other') return uri;
  fetchedCopies += 1;
  const name = uri.split('/').pop() || 'file';
  const copy = cacheFileUri(`fetched-${fetchedCopies}-${name}`);
  put(copy, await fetchBytes(uri));
  return copy;
}

export async function makeDirectoryAsync(_uri: string): Promise<void> {}

export async function moveToCacheAs(uri: string): Promise<string> {
  return uri;
}

/** Free space is not reported by the page. */
export async function availableDiskBytes(): Promise<number | null> {
  return null;
}

export async function moveFile(from: string, to: string): Promise<void> {
  const bytes = stored(from);
  store.delete(from);
  put(to, bytes);
}

export async function copyFile(from: string, to: string): Promise<void> {
  put(to, stored(from).slice());
}

export async function readFileBytes(uri: string): Promise<Uint8Array> {
  return stored(uri);
}

export async function writeFileBytes(uri: string, bytes: Uint8Array): Promise<void> {
  if (!uri.startsWith(MEMORY_ROOT)) throw outsideRoot(uri);
  put(uri, bytes);
}

export async function deleteDirectoryAsync(uri: string): Promise<void> {
  const prefix = uri.endsWith('/') ? uri : `${uri}/`;
  for (const key of [...store.keys()]) if (key.startsWith(prefix)) store.delete(key);
}

export function cacheFileUri(name: string, sub?: string): string {
  return `${cacheDirectory}${sub ? `${encodeURIComponent(sub)}/` : ''}${encodeURIComponent(name)}`;
}

export function cacheSubdirectoryUri(name: string): string {
  return `${cacheDirectory}${name}/`;
}

export function documentFileUri(sub: string, name?: string): string {
  return `${documentDirectory}${encodeURIComponent(sub)}/${name === undefined ? '' : encodeURIComponent(name)}`;
}

function listInside(folder: string): ListedFile[] {
  const listed: ListedFile[] = [];
  for (const [uri, entry] of store) {
    if (!uri.startsWith(folder)) continue;
    const rest = uri.slice(folder.length);
    if (rest === '' || rest.includes('/')) continue;
    listed.push({ uri, name: decodeURIComponent(rest), modifiedMs: entry.modifiedMs });
  }
  return listed;
}

export async function listCacheFiles(sub?: string): Promise<ListedFile[]> {
  return listInside(sub ? `${cacheDirectory}${encodeURIComponent(sub)}/` : cacheDirectory);
}

export async function listDocumentFiles(sub: string): Promise<ListedFile[]> {
  return listInside(documentFileUri(sub));
}
