// Turns a vault's wrapped data key into the key itself. The plaintext is the key's base64 text; it
// is decoded byte by byte so that the key never exists as a JavaScript string, and every buffer on
// the way is zeroed.

import { toByteArray } from '../crypto/encoding';
import { CryptoError } from '../crypto/errors';

const NONCE_BYTES = 12;
const PAD = 0x3d;

const DECODE = new Int16Array(256).fill(-1);
'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/'
  .split('')
  .forEach((c, i) => (DECODE[c.charCodeAt(0)] = i));

function decodeBase64Bytes(text: Uint8Array): Uint8Array {
  let end = text.length;
  while (end > 0 && text[end - 1] === PAD) end -= 1;
  const out = new Uint8Array(Math.floor((6 * end) / 8));
  let accumulator = 0;
  let bits = 0;
  let written = 0;
  try {
    for (let i = 0; i < end; i++) {
      const value = DECODE[text[i] as number] as number;
      if (value < 0) {
        out.fill(0);
        throw new CryptoError('Decryption failed');
      }
      accumulator = ((accumulator << 6) | value) & 0xffff;
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        out[written++] = (accumulator >> bits) & 0xff;
      }
    }
  } finally {
    accumulator = 0;
  }
  return out;
}

/** The data key wrapped under the master-password key; fails with "Decryption failed" for a wrong password. */
export async function unwrapDEK(wrappedDek: string, passwordKey: Uint8Array): Promise<Uint8Array> {
  let blob: Uint8Array | null = null;
  let plaintext: Uint8Array | null = null;
  try {
    blob = toByteArray(wrappedDek);
    const key = await globalThis.crypto.subtle.importKey('raw', passwordKey as Uint8Array<ArrayBuffer>, { name: 'AES-GCM' }, false, ['decrypt']);
    const opened = await globalThis.crypto.subtle.decrypt(
      { name: 'AES-GCM', iv: blob.subarray(0, NONCE_BYTES) as Uint8Array<ArrayBuffer>, tagLength: 128 },
      key,
      blob.subarray(NONCE_BYTES) as Uint8Array<ArrayBuffer>,
    );
    plaintext = new Uint8Array(opened);
    return decodeBase64Bytes(plaintext);
  } catch (error) {
    if (error instanceof CryptoError) throw error;
    throw new CryptoError('Decryption failed', error);
  } finally {
    blob?.fill(0);
    plaintext?.fill(0);
  }
}
