// The key envelope each device keeps in the sync folder: what opens the vault with the master
// password, a MAC under a key derived from the data key, and a counter that rises with every
// change of the master password.

import { computeHmacSha256, deriveKey, PBKDF2_SHA256_ITERATIONS, toByteArray, utf8Text, wipe } from '../../core/crypto';
import { getDEK, withWriteGuard } from '../../core/dataKey/holder';
import { unwrapDEK } from '../../core/dataKey/unwrap';
import { getVault } from '../../core/repositories/vaults';
import { deviceDir, isFolderId, SYNC_ROOT, vaultDir, type SyncFolderReader } from './folder';
import { adoptVaultKeys, getSyncVault } from './store';
import { deriveSyncKeys, wipeSyncKeys } from './syncKeys';

export const ENVELOPE_FORMAT = 'bryndlemar-sync-envelope';
export const ENVELOPE_VERSION = 1;
const KDF_ALGORITHM = 'PBKDF2-SHA256';

export interface SyncEnvelope {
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

export interface DeviceEnvelope {
  deviceId: string;
  envelope: SyncEnvelope;
}

export interface FoundVault {
  syncId: string;
  envelopes: DeviceEnvelope[];
  /** Some device's envelope needs a newer program. */
  needsUpdate: boolean;
}

export type EnvelopeCheck = { status: 'password_changed'; counter: number } | { status: 'ours_newer' } | { status: 'same' };

export type EnvelopeErrorCode = 'invalid' | 'needs_update' | 'wrong_folder' | 'tampered' | 'wrong_password' | 'different_vault';

export class EnvelopeError extends Error {
  readonly code: EnvelopeErrorCode;
  constructor(code: EnvelopeErrorCode, message: string) {
    super(message);
    this.name = 'EnvelopeError';
    this.code = code;
  }
}

const NOT_A_FOLDER = 'Not a Bryndlemar sync folder';
const NEEDS_UPDATE = 'This folder needs a newer Bryndlemar';
const DIFFERENT_VAULT = 'This folder belongs to a different vault';

function macInput(e: SyncEnvelope): string {
  return JSON.stringify([e.format, e.v, e.syncId, e.vaultId, e.kdf.alg, e.kdf.iterations, e.kdf.salt, e.wrappedDek, e.verificationToken, e.counter]);
}

/** Compares two texts without stopping at the first difference. */
export function constantTimeEqual(a: string, b: string): boolean {
  let difference = a.length ^ b.length;
  const length = Math.max(a.length, b.length);
  for (let i = 0; i < length; i++) difference |= (a.charCodeAt(i) | 0) ^ (b.charCodeAt(i) | 0);
  return difference === 0;
}

async function withKey<T>(dataKey: Uint8Array | undefined, task: (key: Uint8Array) => Promise<T>): Promise<T> {
  const key = dataKey ? dataKey.slice() : getDEK();
  try {
    return await task(key);
  } finally {
    wipe(key);
  }
}

async function envelopeMac(envelope: SyncEnvelope, dataKey: Uint8Array): Promise<string> {
  const keys = await deriveSyncKeys(dataKey);
  try {
    return await computeHmacSha256(keys.envelope, macInput(envelope));
  } finally {
    wipeSyncKeys(keys);
  }
}

/** The vault's current envelope, as the writing device puts it in its folder. */
export async function buildEnvelope(vaultId: string, dataKey?: Uint8Array): Promise<SyncEnvelope> {
  const state = await getSyncVault(vaultId);
  if (!state?.syncId) throw new EnvelopeError('invalid', 'Sync is off for this vault');
  const vault = await getVault(vaultId);
  const fields = {
    format: ENVELOPE_FORMAT,
    v: ENVELOPE_VERSION,
    syncId: state.syncId,
    vaultId,
    kdf: { alg: KDF_ALGORITHM, iterations: PBKDF2_SHA256_ITERATIONS, salt: vault.salt },
    wrappedDek: vault.wrappedDek,
    verificationToken: vault.verificationToken,
    counter: state.envelopeCounter,
  };
  const mac = await withKey(dataKey, (key) => envelopeMac({ ...fields, mac: '' }, key));
  return { ...fields, mac };
}

function isText(value: unknown, max: number): value is string {
  return typeof value === 'string' && value.length >= 1 && value.length <= max;
}

/** An envelope read from JSON text; its checks run in a fixed order. */
export function parseEnvelope(text: string): SyncEnvelope {
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    throw new EnvelopeError('invalid', NOT_A_FOLDER);
  }
  if (typeof value !== 'object' || value === null || Array.isArray(value)) throw new EnvelopeError('invalid', NOT_A_FOLDER);
  const e = value as Record<string, unknown>;
  if (e.format !== ENVELOPE_FORMAT) throw new EnvelopeError('invalid', NOT_A_FOLDER);
  if (e.v !== ENVELOPE_VERSION) throw new EnvelopeError('needs_update', NEEDS_UPDATE);
  const kdf = e.kdf;
  if (typeof kdf !== 'object' || kdf === null || (kdf as Record<string, unknown>).alg !== KDF_ALGORITHM) throw new EnvelopeError('needs_update', NEEDS_UPDATE);
  const { iterations, salt } = kdf as Record<string, unknown>;
  if (iterations !== PBKDF2_SHA256_ITERATIONS) throw new EnvelopeError('needs_update', NEEDS_UPDATE);
  const counter = e.counter;
  if (
    !isText(e.syncId, 64) ||
    !isText(e.vaultId, 64) ||
    !isText(salt, 64) ||
    !isText(e.wrappedDek, 512) ||
    !isText(e.verificationToken, 512) ||
    typeof counter !== 'number' ||
    !Number.isSafeInteger(counter) ||
    counter < 0 ||
    !isText(e.mac, 128)
  ) {
    throw new EnvelopeError('invalid', NOT_A_FOLDER);
  }
  return value as SyncEnvelope;
}

/** Whether the envelope's MAC is right for this data key (the held one unless given). */
export async function verifyEnvelope(envelope: SyncEnvelope, dataKey?: Uint8Array): Promise<boolean> {
  const expected = await withKey(dataKey, (key) => envelopeMac(envelope, key));
  return constantTimeEqual(expected, envelope.mac);
}

/** Compares an envelope of this vault with the vault's own key material. */
export async function checkEnvelope(vaultId: string, envelope: SyncEnvelope): Promise<EnvelopeCheck> {
  const state = await getSyncVault(vaultId);
  if (!state?.syncId || envelope.vaultId !== vaultId || envelope.syncId !== state.syncId) throw new EnvelopeError('wrong_folder', DIFFERENT_VAULT);
  if (!(await verifyEnvelope(envelope))) throw new EnvelopeError('tampered', 'Something other than Bryndlemar changed this folder');
  if (envelope.counter > state.envelopeCounter) return { status: 'password_changed', counter: envelope.counter };
  if (envelope.counter < state.envelopeCounter) return { status: 'ours_newer' };
  const vault = await getVault(vaultId);
  if (envelope.kdf.salt === vault.salt && envelope.wrappedDek === vault.wrappedDek) return { status: 'same' };
  return envelope.wrappedDek > vault.wrappedDek ? { status: 'password_changed', counter: envelope.counter } : { status: 'ours_newer' };
}

function sameBytes(a: Uint8Array, b: Uint8Array): boolean {
  let difference = a.length ^ b.length;
  for (let i = 0; i < Math.max(a.length, b.length); i++) difference |= (a[i] ?? 0) ^ (b[i] ?? 0);
  return difference === 0;
}

/**
 * Takes over the key material of an envelope whose master password was changed on another device.
 * Returns the key derived from the password, which the caller wipes.
 */
export async function adoptEnvelopePassword(vaultId: string, envelope: SyncEnvelope, password: string): Promise<Uint8Array> {
  const check = await checkEnvelope(vaultId, envelope);
  if (check.status !== 'password_changed') throw new EnvelopeError('invalid', 'Nothing to change');
  return withWriteGuard(async (guard) => {
    const { key } = await deriveKey(password, toByteArray(envelope.kdf.salt));
    try {
      let unwrapped: Uint8Array;
      try {
        unwrapped = await unwrapDEK(envelope.wrappedDek, key);
      } catch {
        throw new EnvelopeError('wrong_password', 'That password did not open this vault');
      }
      const held = getDEK();
      const same = sameBytes(unwrapped, held);
      wipe(unwrapped);
      wipe(held);
      if (!same) throw new EnvelopeError('different_vault', DIFFERENT_VAULT);
      guard();
      await adoptVaultKeys(vaultId, { salt: envelope.kdf.salt, wrappedDek: envelope.wrappedDek, verificationToken: envelope.verificationToken }, envelope.counter);
      return key;
    } catch (error) {
      wipe(key);
      throw error;
    }
  });
}

function envelopeOf(item: SyncEnvelope | DeviceEnvelope): SyncEnvelope {
  return 'envelope' in item ? item.envelope : item;
}

/** Higher counter first; among equal counters the greater wrapped key first; ties keep their order. */
export function envelopesNewestFirst<T extends SyncEnvelope | DeviceEnvelope>(envelopes: readonly T[]): T[] {
  return [...envelopes].sort((a, b) => {
    const x = envelopeOf(a);
    const y = envelopeOf(b);
    if (x.counter !== y.counter) return y.counter - x.counter;
    return x.wrappedDek === y.wrappedDek ? 0 : x.wrappedDek > y.wrappedDek ? -1 : 1;
  });
}

/** The synced vaults of a chosen folder, found by the envelopes of their devices. */
export async function findVaults(folder: SyncFolderReader): Promise<FoundVault[]> {
  const found: FoundVault[] = [];
  for (const entry of await folder.list(SYNC_ROOT)) {
    if (!entry.isDirectory || !isFolderId(entry.name)) continue;
    const vault: FoundVault = { syncId: entry.name, envelopes: [], needsUpdate: false };
    for (const device of await folder.list(`${vaultDir(entry.name)}/devices`)) {
      if (!device.isDirectory || !isFolderId(device.name)) continue;
      const text = await folder.read(`${deviceDir(entry.name, device.name)}/vault.bd`);
      if (text === null) continue;
      try {
        vault.envelopes.push({ deviceId: device.name, envelope: parseEnvelope(utf8Text(toByteArray(text))) });
      } catch (error) {
        if (error instanceof EnvelopeError && error.code === 'needs_update') vault.needsUpdate = true;
      }
    }
    if (vault.envelopes.length > 0 || vault.needsUpdate) found.push(vault);
  }
  return found;
}
