// The sync folder's layout and its readers. The phone writes the folder; this program only reads
// it, through a reader that lists folders and reads files as base64.

import { importOpeningKey, toByteArray } from '../../core/crypto';
import { cheapSteps, handBack } from '../../core/pacing';
import { hex } from './revisions';
import { validateRecord, type BlobRef, type SyncRecord } from './records';
import { openFile, openFileDigested } from './sealing';
import { opaqueName, type SyncKeys } from './syncKeys';
import { syncKey } from './kinds';

export const SYNC_ROOT = 'Bryndlemar Sync';
/** A device writes a snapshot once it holds more journals than this. */
export const COMPACT_AFTER = 20;

export interface FolderListEntry {
  name: string;
  isDirectory: boolean;
  /** Bytes, where the reader knows them from the listing: a file listed with none is not read. */
  size?: number;
  /** False for a cloud drive's placeholder of a file it has not brought down yet. */
  downloaded?: boolean;
}

/** Read access to a chosen folder; paths are relative to it and use "/". */
export interface SyncFolderReader {
  /** The entries of a folder; empty for a folder that is missing or unreadable. */
  list(path: string): Promise<FolderListEntry[]>;
  /** A file's bytes as standard base64, or null when missing, not a regular file or over 64 MiB. */
  read(path: string): Promise<string | null>;
  /** `read` as the bytes themselves, where the reader can hand them over without base64. */
  readBytes?(path: string): Promise<Uint8Array | null>;
  /** The SHA-256 in hexadecimal of the bytes `read` would give, or null where it gives null. */
  digest?(path: string): Promise<string | null>;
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

/** Journal and snapshot numbers of a device folder's listing, each ascending and each once. */
export interface NumberedFiles {
  journals: number[];
  snapshots: number[];
  /** Those of them with no entry that holds bytes (a file not brought down yet, or left empty). */
  emptyJournals: number[];
  emptySnapshots: number[];
}

export async function numberedFiles(entries: readonly FolderListEntry[]): Promise<NumberedFiles> {
  // A name can be listed twice: a cloud drive's stale placeholder beside the file it stood for.
  // The number waits only while no entry of that name holds bytes.
  const held = { j: new Map<number, boolean>(), s: new Map<number, boolean>() };
  const sliceUp = cheapSteps();
  for (const entry of entries) {
    if (sliceUp()) await handBack();
    const match = NUMBERED_FILE.exec(entry.name);
    if (!match || entry.isDirectory) continue;
    const numbers = held[match[1] as 'j' | 's'];
    const number = Number(match[2]);
    const hasBytes = entry.downloaded !== false && entry.size !== 0;
    numbers.set(number, numbers.get(number) === true || hasBytes);
  }
  const listed = (numbers: Map<number, boolean>) => {
    const all = [...numbers.keys()].sort((a, b) => a - b);
    return [all, all.filter((number) => !numbers.get(number))];
  };
  const [journals, emptyJournals] = listed(held.j) as [number[], number[]];
  const [snapshots, emptySnapshots] = listed(held.s) as [number[], number[]];
  return { journals, snapshots, emptyJournals, emptySnapshots };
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

/** A sealed file's valid records, kept with the SHA-256 of the bytes they were opened from. */
export interface OpenedFile {
  digest: string;
  records: readonly SyncRecord[];
}

/**
 * Files opened by an earlier read, by path. One is taken from here only while the reader's digest
 * of the file is still the same, so a rewritten file is always read again; `set` hears of every
 * file a read used or opened.
 */
export interface OpenedFiles {
  get(path: string): OpenedFile | undefined;
  set(path: string, file: OpenedFile): void;
}

/** Smaller files are simply read again: asking for their digest costs about as much. */
export const OPENED_FILE_MIN_BYTES = 64 * 1024;

export interface ReadPeersOptions {
  /** Needs a reader that gives digests; without one every file is read. */
  opened?: OpenedFiles;
  /** Files read already, by path (null where the read gave none): taken from here instead of read again. */
  prefetched?: Map<string, Uint8Array | null>;
  /** Keep the trail of the read (`FolderTrail`) in the result. */
  trail?: boolean;
}

/**
 * What a read of the peers went by: each device with the numbers of its files and, for every file
 * it used, the SHA-256 of the bytes (null where the read gave none). The same trail in the folder
 * again means the same records and the same waiting count.
 */
export interface FolderTrail {
  devices: DeviceTrail[];
}

export interface DeviceTrail extends NumberedFiles {
  deviceId: string;
  files: { path: string; digest: string | null }[];
}

async function validRecords(value: unknown): Promise<SyncRecord[]> {
  if (!Array.isArray(value)) return [];
  const records: SyncRecord[] = [];
  const sliceUp = cheapSteps();
  for (const element of value) {
    try {
      records.push(validateRecord(element));
    } catch {
      // An invalid record is dropped alone.
    }
    if (sliceUp()) await handBack();
  }
  return records;
}

// The greatest revision of each item wins; an equal later one does not replace it.
async function keepRecords(kept: Map<string, SyncRecord>, records: readonly SyncRecord[]): Promise<void> {
  const sliceUp = cheapSteps();
  for (const record of records) {
    const key = syncKey(record.kind, record.itemId);
    const held = kept.get(key);
    if (!held || record.rev > held.rev) kept.set(key, record);
    if (sliceUp()) await handBack();
  }
}

async function sha256Hex(bytes: Uint8Array): Promise<string> {
  return hex(new Uint8Array(await globalThis.crypto.subtle.digest('SHA-256', bytes as Uint8Array<ArrayBuffer>)));
}

interface DeviceFiles {
  folder: SyncFolderReader;
  keys: SyncKeys;
  syncId: string;
  deviceId: string;
  opened: OpenedFiles | undefined;
  prefetched: Map<string, Uint8Array | null> | undefined;
  /** Set when the read keeps its trail. */
  used: DeviceTrail['files'] | null;
  /** The record key as Web Crypto holds it, made once for the device's files; null where it cannot be made. */
  opening?: Promise<CryptoKey | null>;
}

// The bytes of a file read before, handed over once; otherwise a read of the host.
function takeBytes(folder: SyncFolderReader, prefetched: Map<string, Uint8Array | null> | undefined, path: string): Promise<Uint8Array | null> {
  if (prefetched?.has(path)) {
    const bytes = prefetched.get(path) as Uint8Array | null;
    prefetched.delete(path);
    return Promise.resolve(bytes);
  }
  return readBytes(folder, path);
}

// A journal's or snapshot's valid records, or null while it cannot be had (missing, not brought
// down, empty, or it does not open).
async function fileRecords(files: DeviceFiles, type: 'journal' | 'snapshot', number: number, path: string): Promise<readonly SyncRecord[] | null> {
  const { folder, opened, used } = files;
  const entry: { path: string; digest: string | null } = { path, digest: null };
  used?.push(entry);
  const cache = opened && folder.digest ? { opened, digest: folder.digest.bind(folder) } : null;
  const known = cache?.opened.get(path);
  if (cache && known && (await cache.digest(path)) === known.digest) {
    cache.opened.set(path, known);
    entry.digest = known.digest;
    return known.records;
  }
  const bytes = await takeBytes(folder, files.prefetched, path);
  if (bytes === null) return null;
  // Files this small are read again rather than asked after by digest.
  const kept = cache && bytes.length >= OPENED_FILE_MIN_BYTES ? cache : null;
  // The digest that lets the next run pass over the file is taken while the file is opened.
  const withDigest = used !== null || kept !== null;
  if (bytes.length === 0) {
    if (withDigest) entry.digest = await sha256Hex(bytes);
    return null;
  }
  files.opening ??= importOpeningKey(files.keys.record).catch(() => null);
  const file = await openFileDigested(files.keys, type, files.syncId, files.deviceId, number, bytes, withDigest, (await files.opening) ?? undefined);
  entry.digest = file.digest;
  if (!file.opened) return null;
  const records = await validRecords(file.value);
  if (kept && entry.digest !== null) kept.opened.set(path, { digest: entry.digest, records });
  return records;
}

/**
 * One device's records: its newest snapshot that opens, then only the journals after it. A file
 * the listing shows with no bytes waits without being read, so a folder of many empty files costs
 * one listing rather than a read of each.
 */
export async function readDevice(
  folder: SyncFolderReader,
  keys: SyncKeys,
  syncId: string,
  deviceId: string,
  options: ReadPeersOptions = {},
): Promise<{ records: SyncRecord[]; waiting: number; trail?: DeviceTrail }> {
  const dir = deviceDir(syncId, deviceId);
  const used: DeviceTrail['files'] | null = options.trail ? [] : null;
  const files: DeviceFiles = { folder, keys, syncId, deviceId, opened: options.opened, prefetched: options.prefetched, used };
  const numbered = await numberedFiles(await folder.list(dir));
  const { journals, snapshots } = numbered;
  const emptySnapshots = new Set(numbered.emptySnapshots);
  const emptyJournals = new Set(numbered.emptyJournals);
  const kept = new Map<string, SyncRecord>();
  let waiting = 0;
  let base = 0;
  for (let i = snapshots.length - 1; i >= 0; i--) {
    const number = snapshots[i] as number;
    const records = emptySnapshots.has(number) ? null : await fileRecords(files, 'snapshot', number, `${dir}/${snapshotName(number)}`);
    if (records === null) {
      waiting += 1;
      continue;
    }
    await keepRecords(kept, records);
    base = number;
    break;
  }
  const after = journals.filter((number) => number > base);
  waiting += after.filter((number) => emptyJournals.has(number)).length;
  const toRead = after.filter((number) => !emptyJournals.has(number));
  const open = (index: number) => {
    const number = toRead[index];
    return number === undefined ? null : fileRecords(files, 'journal', number, `${dir}/${journalName(number)}`);
  };
  let ahead = open(0);
  for (let index = 0; index < toRead.length; index++) {
    const opening = ahead as Promise<readonly SyncRecord[] | null>;
    // The next journal is read and opened while this one is taken in; one file ahead keeps the
    // memory bounded.
    ahead = open(index + 1);
    ahead?.catch(() => {});
    const records = await opening;
    if (records === null) waiting += 1;
    else await keepRecords(kept, records);
  }
  const result = { records: [...kept.values()], waiting };
  return used ? { ...result, trail: { deviceId, ...numbered, files: used } } : result;
}

/** The records of every other device of the vault, and how many of their files could not be read yet. */
export async function readPeers(
  folder: SyncFolderReader,
  keys: SyncKeys,
  syncId: string,
  ownDeviceId: string | null,
  options: ReadPeersOptions = {},
): Promise<{ peers: SyncPeerRecords[]; waiting: number; trail?: FolderTrail }> {
  const peers: SyncPeerRecords[] = [];
  const trail: FolderTrail = { devices: [] };
  let waiting = 0;
  for (const id of await peerDevices(folder, syncId, ownDeviceId)) {
    const device = await readDevice(folder, keys, syncId, id, options);
    peers.push({ peerId: id, records: device.records });
    if (device.trail) trail.devices.push(device.trail);
    waiting += device.waiting;
  }
  return options.trail ? { peers, waiting, trail } : { peers, waiting };
}

// The device folders of the vault other than the reader's own, in the order the listing gives.
async function peerDevices(folder: SyncFolderReader, syncId: string, ownDeviceId: string | null): Promise<string[]> {
  const entries = await folder.list(`${vaultDir(syncId)}/devices`);
  return entries.filter((entry) => entry.isDirectory && isFolderId(entry.name) && entry.name !== ownDeviceId).map((entry) => entry.name);
}

const sameNumbers = (a: readonly number[], b: readonly number[]) => a.length === b.length && a.every((n, i) => n === b[i]);

/**
 * Whether the folder still holds what a read that left `trail` went by: the same device folders,
 * the same numbered files (the same of them listed empty), the same bytes in every file it used.
 * A file `opened` holds is asked of the host by digest; any other is read, and its bytes are left
 * in `prefetched` for a read of the peers that follows, so no file is read twice. Stops at the
 * first difference.
 */
export async function trailHolds(
  folder: SyncFolderReader,
  syncId: string,
  ownDeviceId: string | null,
  trail: FolderTrail,
  options: { opened?: OpenedFiles; prefetched?: Map<string, Uint8Array | null> } = {},
): Promise<boolean> {
  const devices = (await peerDevices(folder, syncId, ownDeviceId)).sort();
  const before = trail.devices.map((device) => device.deviceId).sort();
  if (devices.length !== before.length || devices.some((id, i) => id !== before[i])) return false;
  for (const device of trail.devices) {
    const now = await numberedFiles(await folder.list(deviceDir(syncId, device.deviceId)));
    const lists = ['journals', 'snapshots', 'emptyJournals', 'emptySnapshots'] as const;
    if (!lists.every((list) => sameNumbers(now[list], device[list]))) return false;
  }
  for (const device of trail.devices) {
    for (const file of device.files) {
      let digest: string | null;
      if (options.opened?.get(file.path) && folder.digest) digest = await folder.digest(file.path);
      else {
        const bytes = await readBytes(folder, file.path);
        options.prefetched?.set(file.path, bytes);
        digest = bytes === null ? null : await sha256Hex(bytes);
      }
      if (digest !== file.digest) return false;
    }
  }
  return true;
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
