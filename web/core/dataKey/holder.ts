// The one in-memory holder of the open vault's data key, with the lock epoch through which long
// operations notice a lock that happened while they waited.

import { CryptoError, VaultLockedError } from '../crypto/errors';
import { importOpeningKey } from '../crypto/primitives';

const DEK_BYTES = 32;

let dataKey: Uint8Array | null = null;
// The data key as one non-extractable Web Crypto key that every list opens its rows with, imported
// at its first use in an unlocked session and forgotten with the raw key.
let openingKey: { source: Uint8Array; key: Promise<CryptoKey> } | null = null;
let lockEpoch = 0;
let writesInFlight = 0;
const wipeListeners = new Set<() => void>();

/** Holds the given 32-byte array itself; the holder wipes it at the next lock. */
export function setDEK(key: Uint8Array): void {
  if (key.length !== DEK_BYTES) throw new CryptoError(`Invalid DEK length: expected ${DEK_BYTES}, got ${key.length}`);
  if (dataKey && dataKey !== key) {
    dataKey.fill(0);
    openingKey = null;
  }
  dataKey = key;
}

/** A fresh copy of the data key, which the caller owns and may wipe. */
export function getDEK(): Uint8Array {
  if (!dataKey) throw new VaultLockedError();
  return dataKey.slice();
}

/**
 * The unlocked session's data key for opening items: non-extractable, shared, imported once. It
 * is dropped at the lock; a holder must not keep it past the operation it was asked for.
 */
export function getOpeningKey(): Promise<CryptoKey> {
  if (!dataKey) return Promise.reject(new VaultLockedError());
  if (openingKey?.source !== dataKey) {
    const copy = dataKey.slice();
    const key = importOpeningKey(copy).finally(() => copy.fill(0));
    const entry = { source: dataKey, key };
    openingKey = entry;
    // A failed import is not kept: the next caller tries again.
    key.catch(() => {
      if (openingKey === entry) openingKey = null;
    });
  }
  return openingKey.key;
}

export function isUnlocked(): boolean {
  return dataKey !== null;
}

export function getLockEpoch(): number {
  return lockEpoch;
}

/** Zeroes and drops the key, raises the epoch, then runs every wipe listener in the order added. */
export function wipeDEK(): void {
  lockEpoch += 1;
  openingKey = null;
  if (dataKey) {
    dataKey.fill(0);
    dataKey = null;
  }
  for (const listener of [...wipeListeners]) {
    try {
      listener();
    } catch {
      // One failing listener must not keep the others from clearing what they hold.
    }
  }
}

/** Runs the listener on every wipe; returns the function that removes it. */
export function onDEKWiped(listener: () => void): () => void {
  wipeListeners.add(listener);
  return () => {
    wipeListeners.delete(listener);
  };
}

export function getInFlightWriteCount(): number {
  return writesInFlight;
}

/**
 * Runs a write that must not outlive a lock. The task calls the guard right before each step; the
 * guard throws once the vault has been locked since this call began, even if it was unlocked again.
 */
export async function withWriteGuard<T>(task: (guard: () => void) => Promise<T>): Promise<T> {
  const epoch = lockEpoch;
  const guard = () => {
    if (lockEpoch !== epoch || !dataKey) throw new VaultLockedError();
  };
  guard();
  writesInFlight += 1;
  try {
    return await task(guard);
  } finally {
    writesInFlight -= 1;
  }
}
