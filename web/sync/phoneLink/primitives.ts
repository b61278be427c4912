// The cryptographic primitives under the page's Noise sessions: X25519 (@noble/curves),
// ChaCha20-Poly1305 (@noble/ciphers), and SHA-256 and HMAC-SHA-256 from the web view's Web Crypto.
import { chacha20poly1305 } from '@noble/ciphers/chacha.js';
import { x25519 } from '@noble/curves/ed25519.js';

import { TransferError } from './errors';
import { nonce } from './nonce';

export const KEY_BYTES = 32;
export const TAG_BYTES = 16;
/** The X25519 base point: 9 followed by 31 zero bytes. */
export const BASEPOINT: Uint8Array = (() => {
  const point = new Uint8Array(KEY_BYTES);
  point[0] = 9;
  return point;
})();

const EMPTY = new Uint8Array(0);

export interface NoiseKeyPair {
  privateKey: Uint8Array;
  publicKey: Uint8Array;
}

// Web Crypto's typings want buffers that cannot be shared; ours never are.
function buffer(bytes: Uint8Array): Uint8Array<ArrayBuffer> {
  return bytes as Uint8Array<ArrayBuffer>;
}

/** Bytes from the web view's cryptographically secure random source. */
export function randomKeyBytes(count: number = KEY_BYTES): Uint8Array {
  const bytes = new Uint8Array(count);
  globalThis.crypto.getRandomValues(bytes);
  return bytes;
}

function agree(privateKey: Uint8Array, publicKey: Uint8Array): Uint8Array {
  if (privateKey.length !== KEY_BYTES || publicKey.length !== KEY_BYTES) throw new TransferError('handshake', 'Bad key length');
  let shared: Uint8Array;
  try {
    shared = x25519.getSharedSecret(privateKey, publicKey);
  } catch (error) {
    throw new TransferError('handshake', 'Key agreement failed', error);
  }
  // A low-order public key gives all zeros: a peer forcing a known secret.
  if (shared.every((byte) => byte === 0)) throw new TransferError('handshake', 'Key agreement failed');
  return shared;
}

/** X25519 (RFC 7748) of a private and a public key. */
export async function dh(privateKey: Uint8Array, publicKey: Uint8Array): Promise<Uint8Array> {
  return agree(privateKey, publicKey);
}

/** The public key of an X25519 private key. */
export function noisePublicKey(privateKey: Uint8Array): Uint8Array {
  return agree(privateKey, BASEPOINT);
}

export function generateNoiseKeyPair(): NoiseKeyPair {
  const privateKey = randomKeyBytes();
  return { privateKey, publicKey: noisePublicKey(privateKey) };
}

export async function sha256(data: Uint8Array): Promise<Uint8Array> {
  return new Uint8Array(await globalThis.crypto.subtle.digest('SHA-256', buffer(data)));
}

/** HMAC-SHA-256. Web Crypto refuses an empty key; 32 zero bytes give the same result. */
export async function hmac(key: Uint8Array, data: Uint8Array): Promise<Uint8Array> {
  const raw = key.length === 0 ? new Uint8Array(KEY_BYTES) : key;
  const imported = await globalThis.crypto.subtle.importKey('raw', buffer(raw), { name: 'HMAC', hash: 'SHA-256' }, false, ['sign']);
  return new Uint8Array(await globalThis.crypto.subtle.sign('HMAC', imported, buffer(data)));
}

/** ChaCha20-Poly1305 (RFC 8439): the ciphertext followed by its 16-byte tag. */
export function seal(key: Uint8Array, counter: number, associatedData: Uint8Array = EMPTY, plaintext: Uint8Array): Uint8Array {
  return chacha20poly1305(key, nonce(counter), associatedData).encrypt(plaintext);
}

export function open(key: Uint8Array, counter: number, associatedData: Uint8Array = EMPTY, ciphertext: Uint8Array): Uint8Array {
  if (ciphertext.length < TAG_BYTES) throw new TransferError('handshake', 'Message shorter than its tag');
  try {
    return chacha20poly1305(key, nonce(counter), associatedData).decrypt(ciphertext);
  } catch (error) {
    throw new TransferError('handshake', 'Message failed authentication', error);
  }
}

/** Zeroes a secret once it is no longer needed. */
export function wipe(bytes: Uint8Array | null | undefined): void {
  bytes?.fill(0);
}
