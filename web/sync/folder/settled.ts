// What each vault's last folder run that found nothing to take went by. A run may give the same
// outcome without opening a file while the database has not changed since, the folder holds the
// same bytes (by SHA-256) and no agreement it leaned on has expired. It holds digests of sealed
// files and no secret, so it outlives a lock, and it is kept in local storage, since every lock
// ends in a fresh page; there it is trusted only while the host's stamp of the database file is
// the one it was written under.

import AsyncStorage from '@react-native-async-storage/async-storage';

import { sha256Hex, utf8Bytes } from '../../core/crypto';
import { databaseGeneration, databaseStamp } from '../../core/database/generation';
import { deviceDir, isFolderId, type DeviceTrail, type FolderTrail } from '../engine/folder';
import type { SyncVaultState } from '../engine/store';

export const SETTLED_RUN_KEY_PREFIX = 'bryndlemar_settled_sync:';

export interface SettledRun {
  generation: number;
  until: number;
  /** Digest of the folder token, sync id and device id the run went by. */
  link: string;
  waiting: number;
  trail: FolderTrail;
}

// Its form in storage: file names within their device's folder, so that no sync id is written.
interface StoredNote {
  stamp: string;
  until: number | null;
  link: string;
  waiting: number;
  devices: {
    deviceId: string;
    journals: number[];
    snapshots: number[];
    /** Absent in notes of earlier versions, which read empty files too. */
    emptyJournals?: number[];
    emptySnapshots?: number[];
    files: { name: string; digest: string | null }[];
  }[];
}

const settledByVault = new Map<string, SettledRun>();

const storageKey = (vaultId: string) => `${SETTLED_RUN_KEY_PREFIX}${vaultId}`;

export function linkDigest(state: SyncVaultState): string {
  return sha256Hex(utf8Bytes(JSON.stringify([state.folderToken, state.syncId, state.deviceId])));
}

const FILE_NAME = /^[js]-\d{10}\.bd$/;
const DIGEST = /^[0-9a-f]{64}$/;
const isCount = (value: unknown) => Number.isSafeInteger(value) && (value as number) >= 0;

function storedForm(run: SettledRun, stamp: string, syncId: string): StoredNote | null {
  const devices: StoredNote['devices'] = [];
  for (const device of run.trail.devices) {
    const dir = `${deviceDir(syncId, device.deviceId)}/`;
    const files = device.files.map((file) => ({ name: file.path.startsWith(dir) ? file.path.slice(dir.length) : '', digest: file.digest }));
    if (files.some((file) => !FILE_NAME.test(file.name))) return null;
    const { journals, snapshots, emptyJournals, emptySnapshots } = device;
    devices.push({ deviceId: device.deviceId, journals, snapshots, emptyJournals, emptySnapshots, files });
  }
  return { stamp, until: Number.isFinite(run.until) ? run.until : null, link: run.link, waiting: run.waiting, devices };
}

// The note as a run holds it, or null for anything another shape than this program writes.
function readNote(text: string, syncId: string): (Omit<SettledRun, 'generation'> & { stamp: string }) | null {
  let note: StoredNote;
  try {
    note = JSON.parse(text) as StoredNote;
  } catch {
    return null;
  }
  if (typeof note !== 'object' || note === null || typeof note.stamp !== 'string' || typeof note.link !== 'string') return null;
  if (!(note.until === null || typeof note.until === 'number') || !isCount(note.waiting) || !Array.isArray(note.devices)) return null;
  const devices: DeviceTrail[] = [];
  for (const device of note.devices) {
    if (typeof device !== 'object' || device === null || typeof device.deviceId !== 'string' || !isFolderId(device.deviceId)) return null;
    const { journals, snapshots, files, emptyJournals = [], emptySnapshots = [] } = device;
    const numbers = [journals, snapshots, emptyJournals, emptySnapshots];
    if (!numbers.every(Array.isArray) || !Array.isArray(files) || !numbers.every((list) => list.every(isCount))) return null;
    const dir = deviceDir(syncId, device.deviceId);
    const paths: DeviceTrail['files'] = [];
    for (const file of files) {
      if (typeof file !== 'object' || file === null || typeof file.name !== 'string' || !FILE_NAME.test(file.name)) return null;
      if (!(file.digest === null || (typeof file.digest === 'string' && DIGEST.test(file.digest)))) return null;
      paths.push({ path: `${dir}/${file.name}`, digest: file.digest });
    }
    devices.push({ deviceId: device.deviceId, journals, snapshots, emptyJournals, emptySnapshots, files: paths });
  }
  return { stamp: note.stamp, until: note.until ?? Infinity, link: note.link, waiting: note.waiting, trail: { devices } };
}

// The note kept in storage, when the database file is still the one it was written under;
// any other note there is removed.
async function storedRun(vaultId: string, syncId: string): Promise<SettledRun | null> {
  let text: string | null;
  try {
    text = await AsyncStorage.getItem(storageKey(vaultId));
  } catch {
    return null;
  }
  if (text === null) return null;
  const generation = databaseGeneration();
  const stamp = databaseStamp();
  const note = readNote(text, syncId);
  if (!note || stamp === null || note.stamp !== stamp) {
    // Without a known stamp the file may be another; a note is kept only where it can be checked.
    if (stamp !== null || !note) AsyncStorage.removeItem(storageKey(vaultId)).catch(() => {});
    return null;
  }
  const { stamp: _written, ...run } = note;
  return { ...run, generation };
}

/** The vault's note, when it still holds for the vault's link and `stale` does not refuse its waiting count. */
export async function settledFor(vaultId: string, state: SyncVaultState, stale: (waiting: number) => boolean): Promise<SettledRun | null> {
  if (!state.syncId) return null;
  const settled = settledByVault.get(vaultId) ?? (await storedRun(vaultId, state.syncId));
  if (!settled) return null;
  const current =
    settled.generation === databaseGeneration() && Date.now() <= settled.until && settled.link === linkDigest(state) && !stale(settled.waiting);
  if (current) settledByVault.set(vaultId, settled);
  else await forgetSettled(vaultId);
  return current ? settled : null;
}

export async function forgetSettled(vaultId: string): Promise<void> {
  settledByVault.delete(vaultId);
  await AsyncStorage.removeItem(storageKey(vaultId)).catch(() => {});
}

/**
 * Keeps `run` as the vault's note. It is stored only when the database has not changed since the
 * verdict was read and its file's stamp is known; a failed write only loses the next page's shortcut.
 */
export async function noteSettled(vaultId: string, syncId: string, run: SettledRun): Promise<void> {
  settledByVault.set(vaultId, run);
  const stamp = databaseStamp();
  if (run.generation !== databaseGeneration() || stamp === null) return;
  const stored = storedForm(run, stamp, syncId);
  if (stored) await AsyncStorage.setItem(storageKey(vaultId), JSON.stringify(stored)).catch(() => {});
}
