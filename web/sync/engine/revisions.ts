// Revisions of synced items: a hybrid logical clock written as text (13 digits of milliseconds, a
// 10-digit counter and the device part) so that comparing the texts orders them by time, then
// counter, then device. Every comparison of revisions in the sync code is that text comparison.

import { hexOf, sha256, utf8Bytes } from '../../core/crypto';

/** A clock or revision more than this far ahead of the local wall clock is not trusted. */
export const MAX_CLOCK_DRIFT_MS = 86_400_000;
/** A peer not met for longer than this starts from an empty base, so old tombstones decide nothing. */
export const TOMBSTONE_RETENTION_MS = 15_552_000_000;

const REVISION = /^(\d{13})-(\d{10})-([A-Za-z0-9_]{1,64})$/;

export interface ParsedRevision {
  ms: number;
  counter: number;
  device: string;
}

export function makeRev(ms: number, counter: number, device: string): string {
  return `${String(ms).padStart(13, '0')}-${String(counter).padStart(10, '0')}-${device}`;
}

export function isRev(value: unknown): value is string {
  return typeof value === 'string' && REVISION.test(value);
}

export function parseRev(rev: string): ParsedRevision {
  const match = typeof rev === 'string' ? REVISION.exec(rev) : null;
  if (!match) throw new Error('not a revision');
  return { ms: Number(match[1]), counter: Number(match[2]), device: match[3] as string };
}

/** The device that issued a revision: its device part up to the first "_" (a revived revision's suffix). */
export function revDevice(rev: string): string {
  const { device } = parseRev(rev);
  const cut = device.indexOf('_');
  return cut === -1 ? device : device.slice(0, cut);
}

/** The revision of a local change, which is also the new clock. */
export function tick(clock: string | null, now: number, deviceId: string): string {
  if (clock === null) return makeRev(now, 0, deviceId);
  const { ms, counter } = parseRev(clock);
  if (now > ms || ms - now > MAX_CLOCK_DRIFT_MS) return makeRev(now, 0, deviceId);
  return makeRev(ms, counter + 1, deviceId);
}

export function isTooFarAhead(rev: string, now: number): boolean {
  return parseRev(rev).ms - now > MAX_CLOCK_DRIFT_MS;
}

/** The clock after a remote revision was taken; a remote clock more than a day ahead is refused. */
export function receive(clock: string | null, remoteRev: string, now: number, deviceId: string): string {
  const remote = parseRev(remoteRev);
  if (remote.ms - now > MAX_CLOCK_DRIFT_MS) throw new Error('remote clock is too far ahead');
  let previous = { ms: 0, counter: 0 };
  if (clock !== null) {
    const parsed = parseRev(clock);
    if (parsed.ms - now <= MAX_CLOCK_DRIFT_MS) previous = parsed;
  }
  const ms = Math.max(now, previous.ms, remote.ms);
  let counter = 0;
  if (ms === previous.ms && ms === remote.ms) counter = Math.max(previous.counter, remote.counter) + 1;
  else if (ms === previous.ms) counter = previous.counter + 1;
  else if (ms === remote.ms) counter = remote.counter + 1;
  return makeRev(ms, counter, deviceId);
}

/** Lower-case hexadecimal of bytes. */
export function hex(bytes: Uint8Array): string {
  return hexOf(bytes);
}

/**
 * The revision under which an item deleted on one side and edited on the other comes back: directly
 * above the delete, with a device part derived from the edit, so that two devices reviving the same
 * edit reach the same revision.
 */
export function reviveRev(deletedRev: string, editedRev: string): string {
  const deleted = parseRev(deletedRev);
  const suffix = hex(sha256(utf8Bytes(editedRev)).subarray(0, 4));
  return makeRev(deleted.ms, deleted.counter + 1, `${revDevice(editedRev)}_${suffix}`);
}
