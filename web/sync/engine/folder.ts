// The sync folder's layout and its readers. The phone writes the folder; this program only reads
// it, through a reader that lists folders and reads files as base64.

import { toByteArray } from '../../core/crypto';
import { hex } from './revisions';
import { validateRecord, type BlobRef, type SyncRecord } from './records';
import { openFile } from './sealing';
import { opaqueName, type SyncKeys } from './syncKeys';
import { syncKey } from './kinds';

export const SYNC_ROOT = 'Bryndlemar Sync';
/** A device writes a snapshot once it holds more journals than this. */
export const COMPACT_AFTER = 20;

export interface FolderListEntry {
  name: string;
  isDirectory: boolean;
}

/** Read access to a chosen folder; paths are relative to it and use "/". */
export interface SyncFolderReader {
  /** The entries of a folder; empty for a folder that is missing or unreadable. */
  list(path: string): Promise<FolderListEntry[]>;
  /** A file's bytes as standard base64, or null when missing, not a regular file or over 64 MiB. */
  read(path: string): Promise<string | null>;
  /** `read` as the bytes themselves, where the reader can hand them over without base64. */
  readBytes?(path: string): Promise<Uint8Array | null>;
}

export interface SyncPeerRecords {
  peerId: string;
  records: SyncRecord[];
}

const FOLDER_ID = /^[0-9a-f]{32}$/;
const NUMBERED_FILE = /^([js])-(\d{10})\.bd$/;

/** A sync id or device id as a folder name: exactly 32 lower-case hexadecimal digits. */
export function isFolderId(name: string): boolean {
  return FOLDER_ID.test(name);
}

export function vaultDir(syncId: string): string {
  return `${SYNC_ROOT}/${syncId}`;
}

export function deviceDir(syncId: string, deviceId: string): string {
  return `${vaultDir(syncId)}/devices/${deviceId}`;
}

export function journalName(number: number): string {
  return `j-${String(number).padStart(10, '0')}.bd`;
}

export function snapshotName(number: number): string {
  return `s-${String(number).padStart(10, '0')}.bd`;
}

export async function blobPath(keys: SyncKeys, syncId: string, blob: BlobRef): Promise<string> {
  return `${vaultDir(syncId)}/blobs/${await opaqueName(keys, blob.id)}.bd`;
}

/** A new sync id from random bytes: the hexadecimal text of the first 16. */
export function newSyncId(bytes: Uint8Array): string {
  return hex(bytes.subarray(0, 16));
}

/** Journal and snapshot numbers of a device folder's listing, each ascending. */
export function numberedFiles(entries: readonly FolderListEntry[]): { journals: number[]; snapshots: number[] } {
  const journals: number[] = [];
  const snapshots: number[] = [];
  for (const entry of entries) {
    const match = NUMBERED_FILE.exec(entry.name);
    if (!match || entry.isDirectory) continue;
    (match[1] === 'j' ? journals : snapshots).push(Number(match[2]));
  }
  const ascending = (a: number, b: number) => a - b;
  return { journals: journals.sort(ascending), snapshots: snapshots.sort(ascending) };
}

// The platform's own decoder where it has one: a device's first journal can be a whole vault.
const nativeFromBase64 = (Uint8Array as unknown as { fromBase64?: (text: string) => Uint8Array }).fromBase64;

// A file as sealed bytes, or null when it cannot be had yet (missing, not brought down, not base64).
async function readBytes(folder: SyncFolderReader, path: string): Promise<Uint8Array | null> {
  if (folder.readBytes) return folder.readBytes(path);
  const text = await folder.read(path);
  if (text === null) return null;
  try {
    return nativeFromBase64 ? nativeFromBase64.call(Uint8Array, text) : toByteArray(text);
  } catch {
    return null;
  }
}

// The greatest revision of each item wins; an equal later one does not replace it.
function addRecords(kept: Map<string, SyncRecord>, value: unknown): void {
  if (!Array.isArray(value)) return;
  for (const element of value) {
    let record: SyncRecord;
    try {
      record = validateRecord(element);
    } catch {
      continue;
    }
    const key = syncKey(record.kind, record.itemId);
    const held = kept.get(key);
    if (!held || record.rev > held.rev) kept.set(key, record);
  }
}

/** One device's records: its newest snapshot that opens, then only the journals after it. */
export async function readDevice(
  folder: SyncFolderReader,
  keys: SyncKeys,
  syncId: string,
  deviceId: string,
): Promise<{ records: SyncRecord[]; waiting: number }> {
  const dir = deviceDir(syncId, deviceId);
  const { journals, snapshots } = numberedFiles(await folder.list(dir));
  const kept = new Map<string, SyncRecord>();
  let waiting = 0;
  let base = 0;
  for (let i = snapshots.length - 1; i >= 0; i--) {
    const number = snapshots[i] as number;
    const bytes = await readBytes(folder, `${dir}/${snapshotName(number)}`);
    try {
      if (bytes === null) throw new Error('not here yet');
      addRecords(kept, await openFile(keys, 'snapshot', syncId, deviceId, number, bytes));
      base = number;
      break;
    } catch {
      waiting += 1;
    }
  }
  const after = journals.filter((number) => number > base);
  const read = (index: number) => (index < after.length ? readBytes(folder, `${dir}/${journalName(after[index] as number)}`) : null);
  let ahead = read(0);
  for (let index = 0; index < after.length; index++) {
    const number = after[index] as number;
    const reading = ahead as Promise<Uint8Array | null>;
    // The next journal is read while this one is opened; one file ahead keeps the memory bounded.
    ahead = read(index + 1);
    ahead?.catch(() => {});
    const bytes = await reading;
    try {
      if (bytes === null || bytes.length === 0) throw new Error('not here yet');
      addRecords(kept, await openFile(keys, 'journal', syncId, deviceId, number, bytes));
    } catch {
      waiting += 1;
    }
  }
  return { records: [...kept.values()], waiting };
}

/**
 * The records of every other device of the vault, and how many of their files could not be read
 * yet; `found` hears of each device before its files are read.
 */
export async function readPeers(
  folder: SyncFolderReader,
  keys: SyncKeys,
  syncId: string,
  ownDeviceId: string | null,
  found?: (peerId: string) => void,
): Promise<{ peers: SyncPeerRecords[]; waiting: number }> {
  const peers: SyncPeerRecords[] = [];
  let waiting = 0;
  for (const entry of await folder.list(`${vaultDir(syncId)}/devices`)) {
    if (!entry.isDirectory || !isFolderId(entry.name) || entry.name === ownDeviceId) continue;
    found?.(entry.name);
    const device = await readDevice(folder, keys, syncId, entry.name);
    peers.push({ peerId: entry.name, records: device.records });
    waiting += device.waiting;
  }
  return { peers, waiting };
}

const NAME_LIMIT = 100;

/** The vault's name as the first of the given devices recorded it, or null. */
export async function readVaultName(folder: SyncFolderReader, keys: SyncKeys, syncId: string, deviceIds: readonly string[]): Promise<string | null> {
  for (const deviceId of deviceIds) {
    const bytes = await readBytes(folder, `${deviceDir(syncId, deviceId)}/device.bd`);
    if (bytes === null) continue;
    let info: unknown;
    try {
      info = await openFile(keys, 'device', syncId, deviceId, 0, bytes);
    } catch {
      continue;
    }
    const name = typeof info === 'object' && info !== null ? (info as { vaultName?: unknown }).vaultName : undefined;
    if (typeof name === 'string' && name.trim() !== '') return Array.from(name.trim()).slice(0, NAME_LIMIT).join('');
  }
  return null;
}
