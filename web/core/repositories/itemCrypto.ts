// Item field encryption: a text, or the JSON of an object, sealed under the vault's data key with
// no additional data. The desktop only opens; sealing serves tests and shared code.

import { VaultLockedError } from '../crypto/errors';
import { decrypt, encrypt, type OpeningKey } from '../crypto/primitives';
import { getLockEpoch, getOpeningKey } from '../dataKey/holder';
import type { ListResult } from './types';

// Rows opened at once: enough to keep the decryptions flowing, few enough that the page answers
// input between batches.
const BATCH_ROWS = 250;

export async function encryptText(key: Uint8Array, text: string): Promise<string> {
  return encrypt(text, key);
}

export async function decryptText(key: OpeningKey, blob: string): Promise<string> {
  return decrypt(blob, key);
}

export async function encryptRecord(key: Uint8Array, value: object): Promise<string> {
  return encrypt(JSON.stringify(value), key);
}

/** Opens a record; anything but a JSON object inside counts as damage. */
export async function decryptRecord(key: OpeningKey, blob: string): Promise<Record<string, unknown>> {
  const value: unknown = JSON.parse(await decrypt(blob, key));
  if (typeof value !== 'object' || value === null || Array.isArray(value)) throw new Error('The record is not an object');
  return value as Record<string, unknown>;
}

/** Runs a task with the session's opening key; the task must not keep the key. */
export async function withDataKey<T>(task: (key: CryptoKey) => Promise<T>): Promise<T> {
  return task(await getOpeningKey());
}

/**
 * Decodes the rows in batches and keeps the row order. A row that does not open is counted, not
 * shown; a lock fails the whole list, since then no row could open, and no row is handed on
 * after it.
 */
export async function decryptBatch<R, T>(rows: readonly R[], mapper: (row: R) => Promise<T>): Promise<ListResult<T>> {
  const epoch = getLockEpoch();
  const items: T[] = [];
  let undecryptableCount = 0;
  for (let start = 0; start < rows.length; start += BATCH_ROWS) {
    const outcomes = await Promise.allSettled(rows.slice(start, start + BATCH_ROWS).map((row) => mapper(row)));
    for (const outcome of outcomes) {
      if (outcome.status === 'fulfilled') items.push(outcome.value);
      else if (outcome.reason instanceof VaultLockedError) throw outcome.reason;
      else undecryptableCount += 1;
    }
    if (getLockEpoch() !== epoch) throw new VaultLockedError();
  }
  return { items, undecryptableCount };
}
