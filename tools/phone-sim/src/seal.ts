// The phone's crypto on Node's own primitives: PBKDF2-SHA256, AES-256-GCM blobs (nonce, ciphertext,
// tag) and HMAC. Written apart from the page's code so that a fault there cannot hide here.

import { createCipheriv, createHmac, pbkdf2Sync } from 'node:crypto';

import type { SeededRandom } from './random';

export const PBKDF2_ITERATIONS = 600_000;

const derived = new Map<string, Buffer>();

/** PBKDF2-SHA256 to 32 bytes; cached, since one derivation takes a noticeable fraction of a second. */
export function passwordKey(password: string, salt: Buffer, iterations = PBKDF2_ITERATIONS): Buffer {
  const cacheKey = `${iterations}:${salt.toString('base64')}:${password}`;
  let key = derived.get(cacheKey);
  if (!key) {
    key = pbkdf2Sync(Buffer.from(password, 'utf8'), salt, iterations, 32, 'sha256');
    derived.set(cacheKey, key);
  }
  return Buffer.from(key);
}

/** nonce ‖ ciphertext ‖ tag; AES-128 or AES-256 by the key's length (a short key is one of the faults). */
export function sealBytes(key: Buffer, plaintext: Buffer, random: SeededRandom, additionalData?: Buffer): Buffer {
  const nonce = random.bytes(12);
  const cipher = createCipheriv(key.length === 16 ? 'aes-128-gcm' : key.length === 24 ? 'aes-192-gcm' : 'aes-256-gcm', key, nonce);
  if (additionalData) cipher.setAAD(additionalData);
  const body = Buffer.concat([cipher.update(plaintext), cipher.final()]);
  return Buffer.concat([nonce, body, cipher.getAuthTag()]);
}

/** A sealed text as the vault stores it: standard base64 of the blob. */
export function sealText(key: Buffer, text: string, random: SeededRandom): string {
  return sealBytes(key, Buffer.from(text, 'utf8'), random).toString('base64');
}

/** A stored file's text: the file's bytes as base64, sealed as a text. */
export function storedFileText(dek: Buffer, bytes: Buffer, random: SeededRandom): string {
  return sealText(dek, bytes.toString('base64'), random);
}

export function hmacSha256(key: Buffer, data: Buffer): Buffer {
  return createHmac('sha256', key).update(data).digest();
}
