// Item field encryption: a text, or the JSON of an object, sealed under the vault's data key with
// no additional data. The desktop only opens; sealing serves tests and shared code.

import { VaultLockedError } from '../crypto/errors';
import { decrypt, encrypt, wipe } from '../crypto/primitives';
import { getDEK } from '../dataKey/holder';
import type { ListResult } from './types';

export async function encryptText(key: Uint8Array, text: string): Promise<string> {
  return encrypt(text, key);
}

export async function decryptText(key: Uint8Array, blob: string): Promise<string> {
  return decrypt(blob, key);
}

export async function encryptRecord(key: Uint8Array, value: object): Promise<string> {
  return encrypt(JSON.stringify(value), key);
}

/** Opens a record; anything but a JSON object inside counts as damage. */
export async function decryptRecord(key: Uint8Array, blob: string): Promise<Record<string, unknown>> {
  const value: unknown = JSON.parse(await decrypt(blob, key));
  if (typeof value !== 'object' || value === null || Array.isArray(value)) throw new Error('The record is not an object');
  return value as Record<string, unknown>;
}

/** Runs a task with a copy of the data key and wipes the copy afterwards. */
export async function withDataKey<T>(task: (key: Uint8Array) => Promise<T>): Promise<T> {
  const key = getDEK();
  try {
    return await task(key);
  } finally {
    wipe(key);
  }
}

/**
 * Decodes every row at once and keeps the row order. A row that does not open is counted, not
 * shown; a lock fails the whole list, since then no row could open.
 */
export async function decryptBatch<R, T>(rows: readonly R[], mapper: (row: R) => Promise<T>): Promise<ListResult<T>> {
  const outcomes = await Promise.allSettled(rows.map((row) => mapper(row)));
  const items: T[] = [];
  let undecryptableCount = 0;
  for (const outcome of outcomes) {
    if (outcome.status === 'fulfilled') items.push(outcome.value);
    else if (outcome.reason instanceof VaultLockedError) throw outcome.reason;
    else undecryptableCount += 1;
  }
  return { items, undecryptableCount };
}
