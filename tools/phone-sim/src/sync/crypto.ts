// The phone's side of the sync folder's cryptography on Node's own primitives: the sync keys, sealed
// files bound to their place, opaque payload names, content hashes and the envelope's MAC.

import { createDecipheriv, createHash, createHmac } from 'node:crypto';

import {
  SYNC_AAD_DEVICE,
  SYNC_AAD_JOURNAL,
  SYNC_AAD_LABEL,
  SYNC_AAD_SNAPSHOT,
  SYNC_INFO_ENVELOPE,
  SYNC_INFO_HASH,
  SYNC_INFO_LINK,
  SYNC_INFO_NAME,
  SYNC_INFO_RECORD,
  SYNC_KEY_LABEL,
} from '../../../../web/core/protocol/labels';
import type { SeededRandom } from '../random';
import { sealBytes } from '../seal';
import { TABLES, type Kind } from './columns';

export interface PhoneSyncKeys {
  record: Buffer;
  hash: Buffer;
  name: Buffer;
  envelope: Buffer;
}

export type FileType = 'journal' | 'snapshot' | 'device';

// HKDF-SHA256 with one output block: extract under the label, expand with the info word and 0x01.
function hkdfBlock(dek: Buffer, info: string): Buffer {
  const prk = createHmac('sha256', Buffer.from(SYNC_KEY_LABEL, 'utf8')).update(dek).digest();
  return createHmac('sha256', prk).update(Buffer.concat([Buffer.from(info, 'utf8'), Buffer.from([1])])).digest();
}

export function syncKeys(dek: Buffer): PhoneSyncKeys {
  return { record: hkdfBlock(dek, SYNC_INFO_RECORD), hash: hkdfBlock(dek, SYNC_INFO_HASH), name: hkdfBlock(dek, SYNC_INFO_NAME), envelope: hkdfBlock(dek, SYNC_INFO_ENVELOPE) };
}

/** The key of the direct sync's proof that a device holds the vault's data key. */
export function linkKey(dek: Buffer): Buffer {
  return hkdfBlock(dek, SYNC_INFO_LINK);
}

const TYPE_WORD: Record<FileType, string> = { journal: SYNC_AAD_JOURNAL, snapshot: SYNC_AAD_SNAPSHOT, device: SYNC_AAD_DEVICE };

function fileAad(type: FileType, syncId: string, deviceId: string, number: number): Buffer {
  return Buffer.from(`${SYNC_AAD_LABEL}|1|${TYPE_WORD[type]}|${syncId}|${deviceId}|${number}`, 'utf8');
}

export function sealSyncFile(keys: PhoneSyncKeys, type: FileType, syncId: string, deviceId: string, number: number, value: unknown, random: SeededRandom): Buffer {
  return sealBytes(keys.record, Buffer.from(JSON.stringify(value), 'utf8'), random, fileAad(type, syncId, deviceId, number));
}

/** The value of one of the device's own files, or null when it does not open. */
export function openSyncFile(keys: PhoneSyncKeys, type: FileType, syncId: string, deviceId: string, number: number, bytes: Buffer): unknown {
  if (bytes.length < 28) return null;
  try {
    const decipher = createDecipheriv('aes-256-gcm', keys.record, bytes.subarray(0, 12));
    decipher.setAAD(fileAad(type, syncId, deviceId, number));
    decipher.setAuthTag(bytes.subarray(bytes.length - 16));
    return JSON.parse(Buffer.concat([decipher.update(bytes.subarray(12, bytes.length - 16)), decipher.final()]).toString('utf8')) as unknown;
  } catch {
    return null;
  }
}

export function blobId(stored: Buffer): string {
  return createHash('sha256').update(stored).digest('hex');
}

export function opaqueName(keys: PhoneSyncKeys, id: string): string {
  return createHmac('sha256', keys.name).update(id, 'utf8').digest().subarray(0, 20).toString('base64url');
}

/** The hash of a row's content: plain texts of sealed columns (as the phone sealed them) and blob ids. */
export function contentHash(keys: PhoneSyncKeys, kind: Kind, row: Record<string, unknown>, plain: Record<string, string>, blobIds: Record<string, string>): string {
  const table = TABLES[kind];
  const pairs: [string, unknown][] = [];
  for (const column of table.columns) {
    if (['id', 'vault_id', 'created_at', 'updated_at'].includes(column) || table.derived.includes(column) || table.files.includes(column)) continue;
    const value = row[column] ?? null;
    pairs.push([column, column in table.sealed && typeof value === 'string' && value !== '' ? plain[column] : value]);
  }
  for (const column of table.files) pairs.push([`blob:${column}`, blobIds[column] ?? null]);
  return createHmac('sha256', keys.hash).update(JSON.stringify(pairs), 'utf8').digest('base64');
}

export interface Envelope {
  format: string;
  v: number;
  syncId: string;
  vaultId: string;
  kdf: { alg: string; iterations: number; salt: string };
  wrappedDek: string;
  verificationToken: string;
  counter: number;
  mac: string;
}

export function envelopeMac(keys: PhoneSyncKeys, e: Omit<Envelope, 'mac'>): string {
  const fields = [e.format, e.v, e.syncId, e.vaultId, e.kdf.alg, e.kdf.iterations, e.kdf.salt, e.wrappedDek, e.verificationToken, e.counter];
  return createHmac('sha256', keys.envelope).update(JSON.stringify(fields), 'utf8').digest('base64');
}
