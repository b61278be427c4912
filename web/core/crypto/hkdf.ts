// HKDF-SHA256 (RFC 5869) on the HMAC primitive: the stream backup's subkeys, the sync keys and the
// matching number are steps of it.

import { CryptoError } from './errors';
import { computeHmac, wipe } from './primitives';

const HASH_BYTES = 32;
const MAX_OUTPUT_BYTES = 255 * HASH_BYTES;

/** HKDF-Extract: the pseudo-random key of some input keying material under a salt (empty = 32 zero bytes). */
export function hkdfExtract(salt: Uint8Array, ikm: Uint8Array): Promise<Uint8Array> {
  return computeHmac('SHA-256', salt.length > 0 ? salt : new Uint8Array(HASH_BYTES), ikm);
}

/** HKDF-Expand: `length` bytes (at most 255 blocks) of a pseudo-random key and an info text. */
export async function hkdfExpand(prk: Uint8Array, info: Uint8Array, length: number): Promise<Uint8Array> {
  if (!Number.isInteger(length) || length < 0 || length > MAX_OUTPUT_BYTES) {
    throw new CryptoError(`HKDF output length must be 0 to ${MAX_OUTPUT_BYTES} bytes, got ${length}`);
  }
  const okm = new Uint8Array(length);
  let previous: Uint8Array = new Uint8Array(0);
  for (let block = 1, written = 0; written < length; block++) {
    const input = new Uint8Array(previous.length + info.length + 1);
    input.set(previous);
    input.set(info, previous.length);
    input[input.length - 1] = block;
    const next = await computeHmac('SHA-256', prk, input);
    wipe(previous);
    wipe(input);
    okm.set(next.subarray(0, length - written), written);
    written += next.length;
    previous = next;
  }
  wipe(previous);
  return okm;
}

/** Extract then expand; the pseudo-random key is wiped before returning. */
export async function hkdfSha256(ikm: Uint8Array, salt: Uint8Array, info: Uint8Array, length: number): Promise<Uint8Array> {
  const prk = await hkdfExtract(salt, ikm);
  try {
    return await hkdfExpand(prk, info, length);
  } finally {
    wipe(prk);
  }
}
