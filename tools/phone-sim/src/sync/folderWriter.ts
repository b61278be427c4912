// Writes the phone's side of a sync folder: per device its key envelope, device information,
// journals and snapshots, and the vault's file payloads. Files are replaced atomically (written
// under a temporary name, then renamed), as the phone does.

import { existsSync, mkdirSync, readdirSync, readFileSync, renameSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { PBKDF2_ITERATIONS } from '../seal';
import { SeededRandom } from '../random';
import { TABLES } from './columns';
import { blobId, contentHash, envelopeMac, opaqueName, openSyncFile, sealSyncFile, syncKeys, type Envelope, type PhoneSyncKeys } from './crypto';
import { fileContent, keyOf, storedFile, type PhoneDevice, type PhoneItem, type PhoneState } from './phoneVault';

export const SYNC_ROOT = 'Bryndlemar Sync';
export const COMPACT_AFTER = 20;

export type FolderFault = 'mac' | 'envelope-v2' | 'blob-missing' | 'blob-partial' | 'record-v2';

export interface RunOptions {
  now: number;
  faults: ReadonlySet<FolderFault>;
  /** Items whose records this run writes with a newer record version. */
  newerRecords?: ReadonlySet<string>;
}

export interface RunReport {
  deviceId: string;
  journal: number | null;
  records: number;
  snapshot: number | null;
  /** The item whose payload was left missing or partial, if a fault asked for it. */
  blobFaultItem: string | null;
}

type Json = null | boolean | number | string | Json[] | { [key: string]: Json };

function atomicWrite(path: string, bytes: Buffer): void {
  const temporary = `${path}.tmp-${process.pid}`;
  writeFileSync(temporary, bytes, { mode: 0o600 });
  renameSync(temporary, path);
}

const numbered = (prefix: 'j' | 's', n: number) => `${prefix}-${String(n).padStart(10, '0')}.bd`;

function ownFiles(dir: string): { journals: number[]; snapshots: number[] } {
  const journals: number[] = [];
  const snapshots: number[] = [];
  if (!existsSync(dir)) return { journals, snapshots };
  for (const name of readdirSync(dir)) {
    const match = /^([js])-(\d{10})\.bd$/.exec(name);
    if (match) (match[1] === 'j' ? journals : snapshots).push(Number(match[2]));
  }
  return { journals: journals.sort((a, b) => a - b), snapshots: snapshots.sort((a, b) => a - b) };
}

/** The record of an item as the phone publishes it; `version` other than 1 plays a newer phone. */
export function recordOf(state: PhoneState, keys: PhoneSyncKeys, item: PhoneItem, version: number): Json {
  const base = { v: version, kind: item.kind, itemId: item.itemId, rev: item.rev, deleted: item.deleted, conflictOf: null };
  if (item.deleted) return { ...base, hash: null, row: null, blobs: {} };
  const blobs: Record<string, { id: string; size: number }> = {};
  for (const [column, file] of Object.entries(item.files)) {
    const stored = storedFile(state, item.itemId, column, file);
    blobs[column] = { id: blobId(stored), size: stored.length };
  }
  const blobIds = Object.fromEntries(Object.entries(blobs).map(([column, blob]) => [column, blob.id]));
  const row: Record<string, Json> = {};
  for (const column of TABLES[item.kind].columns) if (!TABLES[item.kind].files.includes(column) && column in item.row) row[column] = item.row[column] as Json;
  return { ...base, hash: contentHash(keys, item.kind, item.row, item.plain, blobIds), row, blobs };
}

// Every payload a live item needs, written once; a fault leaves the first missing one out or short.
function writeBlobs(state: PhoneState, keys: PhoneSyncKeys, vaultDir: string, faults: ReadonlySet<FolderFault>): string | null {
  const dir = join(vaultDir, 'blobs');
  mkdirSync(dir, { recursive: true });
  let faulted: string | null = null;
  for (const key of Object.keys(state.items).sort()) {
    const item = state.items[key] as PhoneItem;
    if (item.deleted) continue;
    for (const [column, file] of Object.entries(item.files)) {
      const stored = storedFile(state, item.itemId, column, file);
      const path = join(dir, `${opaqueName(keys, blobId(stored))}.bd`);
      if (existsSync(path) && statSync(path).size === stored.length) continue;
      if (faulted === null && (faults.has('blob-missing') || faults.has('blob-partial'))) {
        faulted = key;
        if (faults.has('blob-partial')) atomicWrite(path, stored.subarray(0, Math.floor(stored.length / 2)));
        continue;
      }
      atomicWrite(path, stored);
    }
  }
  return faulted;
}

/** The envelope the phone writes for its vault; a fault bends its version or its MAC. */
export function envelopeOf(state: PhoneState, keys: PhoneSyncKeys, faults: ReadonlySet<FolderFault>): Envelope {
  const fields = {
    format: 'bryndlemar-sync-envelope',
    v: faults.has('envelope-v2') ? 2 : 1,
    syncId: state.syncId,
    vaultId: state.vaultId,
    kdf: { alg: 'PBKDF2-SHA256', iterations: PBKDF2_ITERATIONS, salt: state.salt },
    wrappedDek: state.wrappedDek,
    verificationToken: state.verificationToken,
    counter: state.envelopeCounter,
  };
  let mac = envelopeMac(keys, fields);
  if (faults.has('mac')) mac = `${mac[0] === 'A' ? 'B' : 'A'}${mac.slice(1)}`;
  return { ...fields, mac };
}

// When more than COMPACT_AFTER journals are held and every own file opens, one snapshot numbered like
// the highest journal replaces them and every older snapshot.
function compact(keys: PhoneSyncKeys, state: PhoneState, device: PhoneDevice, dir: string, random: SeededRandom): number | null {
  const { journals, snapshots } = ownFiles(dir);
  if (journals.length <= COMPACT_AFTER) return null;
  const kept = new Map<string, Json & { rev: string }>();
  const add = (value: unknown) => {
    for (const record of value as (Json & { kind: string; itemId: string; rev: string })[]) {
      const key = `${record.kind}/${record.itemId}`;
      const held = kept.get(key);
      if (!held || record.rev > held.rev) kept.set(key, record);
    }
  };
  for (const [type, list, prefix] of [['snapshot', snapshots, 's'], ['journal', journals, 'j']] as const) {
    for (const n of list) {
      const value = openSyncFile(keys, type, state.syncId, device.id, n, readFileSync(join(dir, numbered(prefix, n))));
      if (!Array.isArray(value)) return null;
      add(value);
    }
  }
  const highest = journals[journals.length - 1] as number;
  atomicWrite(join(dir, numbered('s', highest)), sealSyncFile(keys, 'snapshot', state.syncId, device.id, highest, [...kept.values()], random));
  for (const n of journals) rmSync(join(dir, numbered('j', n)));
  for (const n of snapshots) if (n < highest) rmSync(join(dir, numbered('s', n)));
  return highest;
}

/** One run of a device: payloads, a journal of what changed since its last one, device.bd, vault.bd, compaction. */
export function writeDeviceRun(state: PhoneState, device: PhoneDevice, folder: string, options: RunOptions): RunReport {
  const keys = syncKeys(Buffer.from(state.dek, 'base64'));
  const vaultDir = join(folder, SYNC_ROOT, state.syncId);
  const dir = join(vaultDir, 'devices', device.id);
  mkdirSync(dir, { recursive: true });
  const { journals, snapshots } = ownFiles(dir);
  const number = Math.max(0, ...journals, ...snapshots) + 1;
  const random = new SeededRandom(`${state.seed}:${device.id}:${number}`);

  const blobFaultItem = writeBlobs(state, keys, vaultDir, options.faults);
  const changed = Object.keys(state.items)
    .sort()
    .filter((key) => device.published[key] !== (state.items[key] as PhoneItem).rev);
  const records = changed.map((key) => recordOf(state, keys, state.items[key] as PhoneItem, options.newerRecords?.has(key) ? 2 : 1));
  let journal: number | null = null;
  if (records.length > 0) {
    atomicWrite(join(dir, numbered('j', number)), sealSyncFile(keys, 'journal', state.syncId, device.id, number, records, random));
    journal = number;
    for (const key of changed) device.published[key] = (state.items[key] as PhoneItem).rev;
  }
  const info = { vaultName: state.vaultName, lastSyncAt: new Date(options.now).toISOString() };
  atomicWrite(join(dir, 'device.bd'), sealSyncFile(keys, 'device', state.syncId, device.id, 0, info, random));
  const envelope = JSON.stringify(envelopeOf(state, keys, options.faults));
  if (device.envelope !== envelope || !existsSync(join(dir, 'vault.bd'))) {
    atomicWrite(join(dir, 'vault.bd'), Buffer.from(envelope, 'utf8'));
    device.envelope = envelope;
  }
  const snapshot = compact(keys, state, device, dir, random);
  return { deviceId: device.id, journal, records: records.length, snapshot, blobFaultItem };
}

/** Where the payloads of an item lie in the folder, one per file of the item. */
export function payloadFiles(state: PhoneState, folder: string, key: string): string[] {
  const item = state.items[key];
  if (!item) return [];
  const keys = syncKeys(Buffer.from(state.dek, 'base64'));
  return Object.entries(item.files).map(([column, file]) => {
    const stored = storedFile(state, item.itemId, column, file);
    return join(folder, SYNC_ROOT, state.syncId, 'blobs', `${opaqueName(keys, blobId(stored))}.bd`);
  });
}

export interface ExpectedFile {
  /** Plain size and SHA-256 of the file's bytes, and the blob id of its stored form. */
  size: number;
  sha256: string;
  blobId: string;
}

export interface ExpectedSyncItem {
  key: string;
  kind: string;
  itemId: string;
  rev: string;
  deleted: boolean;
  row: Record<string, string | number | null> | null;
  plain: Record<string, string> | null;
  files: Record<string, ExpectedFile> | null;
}

/** What a reader must find for every item: its stored row, the plain texts and each file's digest. */
export function expectedItems(state: PhoneState): ExpectedSyncItem[] {
  return Object.keys(state.items)
    .sort()
    .map((key) => {
      const item = state.items[key] as PhoneItem;
      const files: Record<string, ExpectedFile> = {};
      for (const [column, file] of Object.entries(item.files)) {
        const plain = fileContent(state, item.itemId, column, file);
        files[column] = { size: plain.length, sha256: blobId(plain), blobId: blobId(storedFile(state, item.itemId, column, file)) };
      }
      return {
        key: keyOf(item.kind, item.itemId),
        kind: item.kind,
        itemId: item.itemId,
        rev: item.rev,
        deleted: item.deleted,
        row: item.deleted ? null : item.row,
        plain: item.deleted ? null : item.plain,
        files: item.deleted ? null : files,
      };
    });
}
