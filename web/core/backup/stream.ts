// Version 4 of the backup file: a header line with the key-derivation parameters, a passphrase
// check and the sealed manifest, then one sealed frame per 512 KiB of each file payload, then an
// end frame. Every sealed part is bound to its place, so nothing can be dropped, reordered,
// repeated or cut off unnoticed; the file is read a line at a time and never held whole.

import { fromByteArray, toByteArray, toByteArrayFromAscii, utf8Bytes, utf8Text } from '../crypto/encoding';
import { BackupError } from '../crypto/errors';
import { hkdfExpand } from '../crypto/hkdf';
import { computeHmacSha256, decryptBytes, deriveKey, PBKDF2_SHA256_ITERATIONS, wipe } from '../crypto/primitives';
import { openByteReader, openByteWriter, type ByteWriter } from '../files/fileLayer';
import { releaseBuffer } from '../files/releaseBuffer';
import {
  BACKUP_AAD_END,
  BACKUP_AAD_HEADER,
  BACKUP_AAD_PIECE,
  BACKUP_CHECK_PREFIX,
  BACKUP_INFO_CHECK,
  BACKUP_INFO_ENCRYPTION,
  BACKUP_SEPARATOR,
} from '../protocol/labels';
import { CANCELLED_TEXT, damaged, NEWER_FORMAT_TEXT, NO_LONGER_AVAILABLE_TEXT, WRONG_PASSPHRASE_TEXT } from './errors';
import { LineReader } from './lineReader';
import { BACKUP_MAGIC, STREAM_BACKUP_VERSION, type AttachedStream } from './manifest';

export const STREAM_CHUNK_BYTES = 524_288;
export const HEADER_LINE_LIMIT = 67_108_864;
export const FRAME_LINE_LIMIT = 699_096;
// A full chunk sealed: nonce, the chunk and the tag.
const SEALED_CHUNK_BYTES = 12 + STREAM_CHUNK_BYTES + 16;

const KDF_NAME = 'PBKDF2-SHA256';
const HEADER_START = `{"magic":"${BACKUP_MAGIC}"`;
const HEADER_END = '"frames":[';
const OPENING = /^\{"magic":"BDVT","version":([0-9]+)[,}]/;
const END_LINE = /^"[A-Za-z0-9+/=]+"\]\}$/;
const BLANK = /^\s*$/;
const END_PLAINTEXT = 'END';

export interface StreamPayload {
  key: string;
  bytes: number;
  chunks: number;
}

export interface StageOptions {
  signal?: { aborted: boolean };
  onProgress?: (bytesDone: number, totalBytes: number) => void;
  /** Told, and awaited, each time a payload's file is whole: its last piece written and answered. */
  onStaged?: (key: string) => Promise<void> | void;
}

function additionalData(kind: string, ...values: (string | number)[]): Uint8Array {
  return utf8Bytes([BACKUP_MAGIC, STREAM_BACKUP_VERSION, kind, ...values].join(BACKUP_SEPARATOR));
}

function isObject(value: unknown): value is { [key: string]: unknown } {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

// The base64 of exactly that many bytes, written the one way an encoder writes it.
function isCanonicalBase64(text: unknown, bytes: number): text is string {
  if (typeof text !== 'string') return false;
  try {
    const decoded = toByteArray(text);
    return decoded.length === bytes && fromByteArray(decoded) === text;
  } catch {
    return false;
  }
}

function chunkCount(bytes: number): number {
  return Math.max(1, Math.ceil(bytes / STREAM_CHUNK_BYTES));
}

function checkedPayloads(value: unknown): StreamPayload[] {
  if (!Array.isArray(value)) throw damaged();
  const keys = new Set<string>();
  return value.map((entry: unknown) => {
    if (!isObject(entry)) throw damaged();
    const { key, bytes, chunks } = entry;
    if (typeof key !== 'string' || key === '' || keys.has(key)) throw damaged();
    if (typeof bytes !== 'number' || !Number.isSafeInteger(bytes) || bytes < 0 || chunks !== chunkCount(bytes)) throw damaged();
    keys.add(key);
    return { key, bytes, chunks };
  });
}

async function openSealed(blobText: string, key: Uint8Array, data: Uint8Array): Promise<Uint8Array> {
  try {
    return await decryptBytes(toByteArray(blobText), key, data);
  } catch (error) {
    throw damaged(error);
  }
}

const QUOTE = 0x22;
const COMMA = 0x2c;

// The sealed chunk of a frame line: a double quote, base64, a double quote and a comma. Checked and
// decoded on the line's bytes, which is what the text form would give: the form admits only ASCII,
// and the decoder refuses every byte that is not base64.
function frameBlob(line: Uint8Array | null, into: Uint8Array): Uint8Array {
  const end = line === null ? 0 : line.length - 2;
  if (line === null || end < 2 || line[0] !== QUOTE || line[end] !== QUOTE || line[end + 1] !== COMMA) throw damaged();
  try {
    return toByteArrayFromAscii(line.subarray(1, end), into);
  } catch (error) {
    throw damaged(error);
  }
}

async function openBlob(blob: Uint8Array, key: Uint8Array, data: Uint8Array): Promise<Uint8Array> {
  try {
    return await decryptBytes(blob, key, data);
  } catch (error) {
    throw damaged(error);
  }
}

/** The version named by the file's first bytes when they open like a version-4 header line; else null. */
export async function peekBackupVersion(uri: string): Promise<number | null> {
  const reader = await openByteReader(uri, 0);
  try {
    const match = OPENING.exec(utf8Text(await reader.read(64)));
    return match ? Number(match[1]) : null;
  } finally {
    reader.close();
  }
}

// The first line, and where in the file the line after it starts; `onHead` is given the first bytes
// read, as soon as they come.
async function readHeaderLine(uri: string, onHead: (head: Uint8Array) => void = () => {}): Promise<{ line: string; end: number } | null> {
  const reader = await openByteReader(uri, 0);
  let first = true;
  const lines = new LineReader({
    size: reader.size,
    async read(count: number): Promise<Uint8Array> {
      const bytes = await reader.read(count);
      if (first) {
        first = false;
        onHead(bytes);
      }
      return bytes;
    },
    close: () => reader.close(),
  });
  try {
    const line = await lines.next(HEADER_LINE_LIMIT);
    return line === null ? null : { line, end: lines.offset };
  } finally {
    lines.close();
  }
}

/** The open stream of a version-4 backup; the only holder of its encryption key until `dispose`. */
export class StreamSource implements AttachedStream {
  readonly payloads: readonly StreamPayload[];
  readonly totalBytes: number;
  private key: Uint8Array | null;
  private readonly keys: Set<string>;

  constructor(
    private readonly uri: string,
    // Where the frames start: the byte after the header line's line feed.
    private readonly framesAt: number,
    private readonly backupId: string,
    key: Uint8Array,
    payloads: StreamPayload[],
  ) {
    this.key = key;
    this.payloads = payloads;
    this.totalBytes = payloads.reduce((sum, payload) => sum + payload.bytes, 0);
    this.keys = new Set(payloads.map((payload) => payload.key));
  }

  get disposed(): boolean {
    return this.key === null;
  }

  has(key: string): boolean {
    return this.keys.has(key);
  }

  dispose(): void {
    wipe(this.key);
    this.key = null;
  }

  /**
   * Writes each payload named in `targets` (payload key → file URI) into its file in one pass over
   * the frames; payloads without a target are authenticated all the same. Each target is added to
   * `written` as it is opened, so a caller can remove what a failed pass left.
   *
   * The header line, megabytes for a large vault, is not read again: the host refuses every read
   * once the file is no longer the one opened, and each frame is sealed with the opened header's
   * key, backup id and place, so frames that do not follow that header are refused as damaged.
   */
  async stage(targets: ReadonlyMap<string, string>, written: string[], options: StageOptions = {}): Promise<void> {
    if (this.key === null) throw new BackupError(NO_LONGER_AVAILABLE_TEXT, 'invalid_format');
    for (const key of targets.keys()) if (!this.keys.has(key)) throw damaged();
    const lines = new LineReader(await openByteReader(this.uri, this.framesAt));
    let writer: ByteWriter | null = null;
    // A chunk's write is still on its way while the next frame is read and opened; it is awaited
    // before the next write, so the pieces of a file reach the host one after another.
    let writing: Promise<void> | null = null;
    let writingBytes: Uint8Array | null = null;
    // Each sealed chunk is decoded into the same memory: it is opened before the next is decoded.
    const sealed = new Uint8Array(SEALED_CHUNK_BYTES);
    // An opened chunk's memory is given back once its write has answered.
    const settleWrite = async () => {
      const pending = writing;
      const bytes = writingBytes;
      writing = null;
      writingBytes = null;
      try {
        if (pending) await pending;
      } finally {
        releaseBuffer(bytes?.buffer);
      }
    };
    try {
      let frame = 0;
      let done = 0;
      for (const [index, payload] of this.payloads.entries()) {
        const target = targets.get(payload.key);
        if (target !== undefined) {
          written.push(target);
          writer = await openByteWriter(target);
        }
        for (let chunk = 0; chunk < payload.chunks; chunk++) {
          if (options.signal?.aborted) throw new BackupError(CANCELLED_TEXT, 'cancelled');
          const blob = frameBlob(await lines.nextBytes(FRAME_LINE_LIMIT), sealed);
          const last = chunk === payload.chunks - 1 ? 1 : 0;
          const plaintext = await openBlob(blob, this.liveKey(), additionalData(BACKUP_AAD_PIECE, this.backupId, frame, index, chunk, last));
          if (plaintext.length !== Math.min(STREAM_CHUNK_BYTES, payload.bytes - chunk * STREAM_CHUNK_BYTES)) throw damaged();
          await settleWrite();
          const opened = plaintext.length;
          if (writer) {
            writing = writer.write(plaintext);
            writingBytes = plaintext;
            // Its failure is taken up where it is awaited.
            writing.catch(() => {});
          } else {
            releaseBuffer(plaintext.buffer);
          }
          frame += 1;
          done += opened;
          options.onProgress?.(done, this.totalBytes);
        }
        await settleWrite();
        if (writer) {
          const finished = writer;
          writer = null;
          await finished.close();
          await options.onStaged?.(payload.key);
        }
      }
      const end = await lines.next(FRAME_LINE_LIMIT);
      if (end === null || !END_LINE.test(end)) throw damaged();
      const marker = await openSealed(end.slice(1, -3), this.liveKey(), additionalData(BACKUP_AAD_END, this.backupId, frame));
      if (utf8Text(marker) !== END_PLAINTEXT) throw damaged();
      for (let rest = await lines.next(FRAME_LINE_LIMIT); rest !== null; rest = await lines.next(FRAME_LINE_LIMIT)) {
        if (!BLANK.test(rest)) throw damaged();
      }
    } catch (error) {
      // A write that failed before this failure is the one to report.
      await settleWrite();
      throw error;
    } finally {
      if (writer) await writer.close().catch(() => {});
      lines.close();
    }
  }

  private liveKey(): Uint8Array {
    if (this.key === null) throw new BackupError(NO_LONGER_AVAILABLE_TEXT, 'invalid_format');
    return this.key;
  }
}

// The head of a header line as the phone writes it, up to the end of its salt.
const KDF_HEAD = /^\{"magic":"BDVT","version":4,"kdf":\{"name":"PBKDF2-SHA256","iterations":600000,"salt":"([A-Za-z0-9+/]{43}=)"/;
const HEAD_BYTES = 256;

interface EarlyKey {
  salt: string;
  key: Promise<Uint8Array>;
}

/**
 * Starts the key derivation on the salt at the head of the file, so that it runs while a header
 * line of many megabytes is still on its way. Its key counts only if the whole line, once checked,
 * names the same salt; a head that does not read as the phone writes it starts nothing.
 */
function deriveAhead(head: Uint8Array, passphrase: string): EarlyKey | null {
  const salt = KDF_HEAD.exec(utf8Text(head.subarray(0, HEAD_BYTES)))?.[1];
  if (salt === undefined) return null;
  const key = deriveKey(passphrase, toByteArray(salt)).then((derived) => derived.key);
  // Its failure is the derivation's, reported where the key is taken.
  key.catch(() => {});
  return { salt, key };
}

function discard(early: EarlyKey | null): void {
  early?.key.then(wipe, () => {});
}

interface HeaderLine {
  /** Where the frames start. */
  end: number;
  id: string;
  check: string;
  sealedHeader: string;
  salt: string;
}

// Reads the header line and checks it up to the key derivation.
async function readHeader(uri: string, onHead: (head: Uint8Array) => void): Promise<HeaderLine> {
  const read = await readHeaderLine(uri, onHead);
  if (read === null) throw damaged();
  const { line, end } = read;
  if (!line.startsWith(HEADER_START) || !line.endsWith(HEADER_END)) throw damaged();
  let header: unknown;
  try {
    header = JSON.parse(`${line}]}`);
  } catch (error) {
    throw damaged(error);
  }
  if (!isObject(header) || header.version !== STREAM_BACKUP_VERSION) throw damaged();
  const kdf = header.kdf;
  if (!isObject(kdf) || typeof kdf.salt !== 'string' || typeof kdf.name !== 'string' || typeof kdf.iterations !== 'number') throw damaged();
  if (kdf.name !== KDF_NAME || kdf.iterations !== PBKDF2_SHA256_ITERATIONS) throw new BackupError(NEWER_FORMAT_TEXT, 'unsupported_version');
  const { id, check } = header;
  const sealedHeader = header.header;
  if (typeof id !== 'string' || typeof check !== 'string' || typeof sealedHeader !== 'string') throw damaged();
  if (!isCanonicalBase64(id, 16) || !isCanonicalBase64(kdf.salt, 32)) throw damaged();
  return { end, id, check, sealedHeader, salt: kdf.salt };
}

/**
 * Reads the header line, checks the passphrase and opens the header. Returns the manifest (its
 * checks not yet run) and the stream source. Failures of the host's file reads pass unchanged.
 */
export async function openStreamBackup(uri: string, passphrase: string): Promise<{ manifest: { [key: string]: unknown }; source: StreamSource }> {
  let early = null as EarlyKey | null;
  let header: HeaderLine;
  try {
    header = await readHeader(uri, (head) => {
      early = deriveAhead(head, passphrase);
    });
  } catch (error) {
    discard(early);
    throw error;
  }
  const { end, id, check, sealedHeader, salt } = header;
  let master: Uint8Array;
  if (early !== null && early.salt === salt) {
    master = await early.key;
  } else {
    discard(early);
    master = (await deriveKey(passphrase, toByteArray(salt))).key;
  }
  let encryptionKey: Uint8Array | null = null;
  let checkKey: Uint8Array | null = null;
  try {
    encryptionKey = await hkdfExpand(master, utf8Bytes(BACKUP_INFO_ENCRYPTION), 32);
    checkKey = await hkdfExpand(master, utf8Bytes(BACKUP_INFO_CHECK), 32);
  } catch (error) {
    wipe(encryptionKey);
    wipe(checkKey);
    throw error;
  } finally {
    wipe(master);
  }

  try {
    if ((await computeHmacSha256(checkKey, BACKUP_CHECK_PREFIX + id)) !== check) {
      throw new BackupError(WRONG_PASSPHRASE_TEXT, 'wrong_passphrase');
    }
    const opened = await openSealed(sealedHeader, encryptionKey, additionalData(BACKUP_AAD_HEADER, id, KDF_NAME, PBKDF2_SHA256_ITERATIONS, salt));
    let content: unknown;
    try {
      content = JSON.parse(utf8Text(opened));
    } catch (error) {
      throw damaged(error);
    }
    if (!isObject(content) || !isObject(content.manifest)) throw damaged();
    const payloads = checkedPayloads(content.payloads);
    return { manifest: content.manifest, source: new StreamSource(uri, end, id, encryptionKey, payloads) };
  } catch (error) {
    wipe(encryptionKey);
    throw error;
  } finally {
    wipe(checkKey);
  }
}
