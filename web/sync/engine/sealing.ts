// Sealed sync files: AES-256-GCM under the record key, with additional data that binds a file to
// its place (sync id, device and number), so that a file copied to another device folder or
// renamed to another number does not open.

import { decryptBytes, encryptBytes, openBytesOrNull, sha256Hex, utf8Bytes, utf8Text, type OpeningKey } from '../../core/crypto';
import { OPEN_ASIDE_BYTES, openAside, type OpenedAside } from './openAside';
import { hex } from './revisions';
import { SYNC_AAD_DEVICE, SYNC_AAD_JOURNAL, SYNC_AAD_LABEL, SYNC_AAD_RECORD, SYNC_AAD_SNAPSHOT } from '../../core/protocol/labels';
import type { SyncKind } from './kinds';
import { SYNC_RECORD_VERSION, SyncRecordError, validateRecord, type SyncRecord } from './records';
import type { SyncKeys } from './syncKeys';

export type SealedFileType = 'journal' | 'snapshot' | 'device';

const TYPE_WORDS: Record<SealedFileType, string> = {
  journal: SYNC_AAD_JOURNAL,
  snapshot: SYNC_AAD_SNAPSHOT,
  device: SYNC_AAD_DEVICE,
};

function fileAad(type: SealedFileType, syncId: string, deviceId: string, number: number): Uint8Array {
  return utf8Bytes([SYNC_AAD_LABEL, SYNC_RECORD_VERSION, TYPE_WORDS[type], syncId, deviceId, number].join('|'));
}

function recordAad(kind: SyncKind, itemId: string): Uint8Array {
  return utf8Bytes([SYNC_AAD_LABEL, SYNC_RECORD_VERSION, SYNC_AAD_RECORD, kind, itemId].join('|'));
}

/** The sealed bytes of a value's compact JSON; device information has number 0. */
export function sealFile(keys: SyncKeys, type: SealedFileType, syncId: string, deviceId: string, number: number, value: unknown): Promise<Uint8Array> {
  return encryptBytes(utf8Bytes(JSON.stringify(value)), keys.record, fileAad(type, syncId, deviceId, number));
}

export async function openFile(keys: SyncKeys, type: SealedFileType, syncId: string, deviceId: string, number: number, bytes: Uint8Array): Promise<unknown> {
  // Loaded with the first file, as the first screen's script does not carry it.
  const { parseJsonBytesPaced } = await import('../../core/pacedJson');
  try {
    // A device's first journal can hold a whole vault: it is taken in paced pieces.
    const plain = await decryptBytes(bytes, keys.record, fileAad(type, syncId, deviceId, number));
    return await parseJsonBytesPaced(plain);
  } catch {
    throw new SyncRecordError('File could not be opened');
  }
}

/** What `openFileDigested` found: the SHA-256 of the sealed bytes where asked for, and the value where the file opened. */
export type DigestedFile = { digest: string | null; opened: true; value: unknown } | { digest: string | null; opened: false };

/**
 * `openFile` that tells whether the file opened rather than failing, with the SHA-256 of the
 * sealed bytes in hexadecimal where `withDigest` asks for it. `opening`, where given, is the record
 * key made by `importOpeningKey` once for many files. No error is built for a file that does not
 * open: a folder of many files of another program would keep one for each until the collector
 * came. A large file is hashed and opened beside the page's thread, and its bytes are handed over
 * there: the caller must not use them after.
 */
export async function openFileDigested(
  keys: SyncKeys,
  type: SealedFileType,
  syncId: string,
  deviceId: string,
  number: number,
  bytes: Uint8Array,
  withDigest: boolean,
  opening?: OpeningKey,
): Promise<DigestedFile> {
  const additionalData = fileAad(type, syncId, deviceId, number);
  let aside: OpenedAside | null = null;
  if (bytes.length >= OPEN_ASIDE_BYTES) {
    try {
      aside = await openAside(bytes, keys.record, additionalData, withDigest);
    } catch {
      // The bytes went to a worker that failed: the file waits, and with no digest noted the next run reads it again.
      return { digest: null, opened: false };
    }
  }
  let digest: string | null = null;
  let plain: Uint8Array | null;
  if (aside) {
    ({ digest, plain } = aside);
  } else {
    // A small file's digest is taken in script, quicker there than a call of Web Crypto.
    const digesting = !withDigest ? null : bytes.length <= SCRIPT_DIGEST_BYTES ? sha256Hex(bytes) : subtleDigest(bytes);
    if (typeof digesting === 'object') digesting?.catch(() => {});
    try {
      plain = await openBytesOrNull(bytes, opening ?? keys.record, additionalData);
    } catch {
      plain = null;
    }
    digest = await digesting;
  }
  if (!plain) return { digest, opened: false };
  const { parseJsonBytesPaced } = await import('../../core/pacedJson');
  try {
    return { digest, opened: true, value: await parseJsonBytesPaced(plain) };
  } catch {
    return { digest, opened: false };
  }
}

// Up to this size a file's digest is taken in script.
const SCRIPT_DIGEST_BYTES = 64 * 1024;

async function subtleDigest(bytes: Uint8Array): Promise<string> {
  return hex(new Uint8Array(await globalThis.crypto.subtle.digest('SHA-256', bytes as Uint8Array<ArrayBuffer>)));
}

export function sealRecord(keys: SyncKeys, kind: SyncKind, itemId: string, record: SyncRecord): Promise<Uint8Array> {
  return encryptBytes(utf8Bytes(JSON.stringify(record)), keys.record, recordAad(kind, itemId));
}

/** Opens one sealed record and validates it; only a failure to decrypt or parse is "could not be opened". */
export async function openRecord(keys: SyncKeys, kind: SyncKind, itemId: string, bytes: Uint8Array): Promise<SyncRecord> {
  let value: unknown;
  try {
    value = JSON.parse(utf8Text(await decryptBytes(bytes, keys.record, recordAad(kind, itemId))));
  } catch {
    throw new SyncRecordError('Record could not be opened');
  }
  return validateRecord(value);
}
