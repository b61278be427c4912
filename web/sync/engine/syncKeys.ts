// Keys derived from the vault's data key for syncing, the opaque names of file payloads and the
// content hash that lets two devices see that they hold the same item whatever its nonces.

import { computeHmac, computeHmacSha256, decrypt, fromByteArray, hkdfExpand, hkdfExtract, utf8Bytes, wipe } from '../../core/crypto';
import {
  SYNC_INFO_ENVELOPE,
  SYNC_INFO_HASH,
  SYNC_INFO_LINK,
  SYNC_INFO_NAME,
  SYNC_INFO_RECORD,
  SYNC_KEY_LABEL,
} from '../../core/protocol/labels';
import { SYNC_KIND_SPECS, type SyncKind } from './kinds';

export interface SyncKeys {
  /** Seals journals, snapshots, device information and single records. */
  record: Uint8Array;
  /** Keys content hashes. */
  hash: Uint8Array;
  /** Keys the opaque names of file payloads. */
  name: Uint8Array;
  /** Keys the MAC of the key envelope. */
  envelope: Uint8Array;
}

const KEY_BYTES = 32;

async function deriveAll(dataKey: Uint8Array, infos: readonly string[]): Promise<Uint8Array[]> {
  const prk = await hkdfExtract(utf8Bytes(SYNC_KEY_LABEL), dataKey);
  const keys: Uint8Array[] = [];
  try {
    for (const info of infos) keys.push(await hkdfExpand(prk, utf8Bytes(info), KEY_BYTES));
    return keys;
  } catch (error) {
    keys.forEach(wipe);
    throw error;
  } finally {
    wipe(prk);
  }
}

export async function deriveSyncKeys(dataKey: Uint8Array): Promise<SyncKeys> {
  const [record, hash, name, envelope] = (await deriveAll(dataKey, [SYNC_INFO_RECORD, SYNC_INFO_HASH, SYNC_INFO_NAME, SYNC_INFO_ENVELOPE])) as [
    Uint8Array,
    Uint8Array,
    Uint8Array,
    Uint8Array,
  ];
  return { record, hash, name, envelope };
}

/** The key of the direct sync's proof of the vault. */
export async function deriveLinkKey(dataKey: Uint8Array): Promise<Uint8Array> {
  return (await deriveAll(dataKey, [SYNC_INFO_LINK]))[0] as Uint8Array;
}

export function wipeSyncKeys(keys: SyncKeys | null | undefined): void {
  if (!keys) return;
  wipe(keys.record);
  wipe(keys.hash);
  wipe(keys.name);
  wipe(keys.envelope);
}

/** The name of a payload in the blobs folder, without extension: 27 URL-safe characters. */
export async function opaqueName(keys: SyncKeys, blobId: string): Promise<string> {
  const mac = await computeHmac('SHA-256', keys.name, utf8Bytes(blobId));
  return fromByteArray(mac.subarray(0, 20), true).replace(/=+$/, '');
}

/**
 * The content hash of a row: its columns in table order, encrypted ones by their plain text (a
 * record-form column by its decrypted JSON text as it is), then the blob id of each file column.
 */
export async function contentHash(
  keys: SyncKeys,
  dataKey: Uint8Array,
  kind: SyncKind,
  row: Readonly<Record<string, unknown>>,
  blobIds: Readonly<Record<string, string | null | undefined>>,
): Promise<string> {
  const spec = SYNC_KIND_SPECS[kind];
  const skipped = new Set(['id', 'vault_id', 'created_at', 'updated_at', ...spec.derived, ...spec.files]);
  const pairs: [string, unknown][] = [];
  for (const column of spec.columns) {
    if (skipped.has(column)) continue;
    let value = row[column] ?? null;
    if (spec.encrypted.includes(column) && typeof value === 'string' && value !== '') value = await decrypt(value, dataKey);
    pairs.push([column, value]);
  }
  for (const column of spec.files) pairs.push([`blob:${column}`, blobIds[column] ?? null]);
  return computeHmacSha256(keys.hash, JSON.stringify(pairs));
}
