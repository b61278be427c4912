// Sealed sync files: AES-256-GCM under the record key, with additional data that binds a file to
// its place (sync id, device and number), so that a file copied to another device folder or
// renamed to another number does not open.

import { decryptBytes, encryptBytes, utf8Bytes, utf8Text } from '../../core/crypto';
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
  try {
    return JSON.parse(utf8Text(await decryptBytes(bytes, keys.record, fileAad(type, syncId, deviceId, number)))) as unknown;
  } catch {
    throw new SyncRecordError('File could not be opened');
  }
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
