// Password key derivation, the one sealed-blob layout (nonce, ciphertext, tag) and HMAC, on the web
// view's Web Crypto. The phone writes with the same parameters, so they are part of the vault format.

import { CryptoError } from './errors';
import { fromByteArray, toByteArray, utf8Bytes, utf8Text } from './encoding';

/** PBKDF2-SHA256 iterations of every password derivation; the stream backup writes and checks it. */
export const PBKDF2_SHA256_ITERATIONS = 600_000;

const KEY_BYTES = 32;
const SALT_BYTES = 32;
const NONCE_BYTES = 12;
const TAG_BITS = 128;
const MIN_BLOB_BYTES = NONCE_BYTES + TAG_BITS / 8;

function subtle(): SubtleCrypto {
  return globalThis.crypto.subtle;
}

// Web Crypto's typings want buffers that cannot be shared; ours never are.
function buffer(bytes: Uint8Array): Uint8Array<ArrayBuffer> {
  return bytes as Uint8Array<ArrayBuffer>;
}

/** Bytes from the web view's cryptographic random source. */
export function randomBytes(count: number): Uint8Array {
  const bytes = new Uint8Array(count);
  globalThis.crypto.getRandomValues(bytes);
  return bytes;
}

/** Fills a secret with zeros once it is no longer needed. */
export function wipe(bytes: Uint8Array | null | undefined): void {
  bytes?.fill(0);
}

// A wiped key is all zeros: refuse it rather than encrypt under a known key.
function checkKey(key: Uint8Array): void {
  if (key.length !== KEY_BYTES) throw new CryptoError(`Invalid key length: expected ${KEY_BYTES}, got ${key.length}`);
  let any = 0;
  for (let i = 0; i < key.length; i++) any |= key[i] as number;
  if (any === 0) throw new CryptoError('Refusing to use an all-zero key (DEK was wiped mid-operation)');
}

function aesKey(key: Uint8Array, usage: KeyUsage): Promise<CryptoKey> {
  return subtle().importKey('raw', buffer(key), { name: 'AES-GCM' }, false, [usage]);
}

/** PBKDF2-HMAC-SHA256 of password bytes; `deriveKey` is this at the vault's parameters. */
export async function pbkdf2Sha256(password: Uint8Array, salt: Uint8Array, iterations: number, bits: number): Promise<Uint8Array> {
  const material = await subtle().importKey('raw', buffer(password), 'PBKDF2', false, ['deriveBits']);
  const derived = await subtle().deriveBits({ name: 'PBKDF2', hash: 'SHA-256', salt: buffer(salt), iterations }, material, bits);
  return new Uint8Array(derived);
}

/** The 32-byte key of a password, with the given salt or 32 fresh random bytes. */
export async function deriveKey(password: string, salt?: Uint8Array): Promise<{ key: Uint8Array; salt: Uint8Array }> {
  const usedSalt = salt ?? randomBytes(SALT_BYTES);
  try {
    const key = await pbkdf2Sha256(utf8Bytes(password), usedSalt, PBKDF2_SHA256_ITERATIONS, KEY_BYTES * 8);
    return { key, salt: usedSalt };
  } catch (error) {
    throw new CryptoError('Key derivation failed', error);
  }
}

async function seal(plaintext: Uint8Array, key: Uint8Array, additionalData?: Uint8Array): Promise<Uint8Array> {
  checkKey(key);
  try {
    const nonce = randomBytes(NONCE_BYTES);
    const params: AesGcmParams = { name: 'AES-GCM', iv: buffer(nonce), tagLength: TAG_BITS };
    if (additionalData) params.additionalData = buffer(additionalData);
    const sealed = new Uint8Array(await subtle().encrypt(params, await aesKey(key, 'encrypt'), buffer(plaintext)));
    const blob = new Uint8Array(NONCE_BYTES + sealed.length);
    blob.set(nonce);
    blob.set(sealed, NONCE_BYTES);
    return blob;
  } catch (error) {
    throw new CryptoError('Encryption failed', error);
  }
}

/**
 * The key as a non-extractable Web Crypto key that only opens blobs: imported once, it opens any
 * number of them without the raw bytes being handed over again.
 */
export async function importOpeningKey(key: Uint8Array): Promise<CryptoKey> {
  checkKey(key);
  try {
    return await aesKey(key, 'decrypt');
  } catch (error) {
    throw new CryptoError('Key import failed', error);
  }
}

/** Raw key bytes, or a key made by `importOpeningKey`. */
export type OpeningKey = Uint8Array | CryptoKey;

async function open(blob: Uint8Array, key: OpeningKey, additionalData?: Uint8Array): Promise<Uint8Array> {
  try {
    const params: AesGcmParams = { name: 'AES-GCM', iv: buffer(blob.subarray(0, NONCE_BYTES)), tagLength: TAG_BITS };
    if (additionalData) params.additionalData = buffer(additionalData);
    const cryptoKey = ArrayBuffer.isView(key) ? await aesKey(key, 'decrypt') : key;
    const opened = await subtle().decrypt(params, cryptoKey, buffer(blob.subarray(NONCE_BYTES)));
    return new Uint8Array(opened);
  } catch (error) {
    throw new CryptoError('Decryption failed', error);
  }
}

/**
 * `decryptBytes` that gives null where the blob does not open (a wrong key, changed or too few
 * bytes) rather than failing. No error is built for it: a reader of many files of another program
 * would otherwise keep a stack trace for each until the collector comes. A bad key still fails.
 */
export async function openBytesOrNull(blob: Uint8Array, key: OpeningKey, additionalData?: Uint8Array): Promise<Uint8Array | null> {
  if (ArrayBuffer.isView(key)) checkKey(key);
  if (blob.length < MIN_BLOB_BYTES) return null;
  const params: AesGcmParams = { name: 'AES-GCM', iv: buffer(blob.subarray(0, NONCE_BYTES)), tagLength: TAG_BITS };
  if (additionalData) params.additionalData = buffer(additionalData);
  const cryptoKey = ArrayBuffer.isView(key) ? await aesKey(key, 'decrypt') : key;
  return subtle()
    .decrypt(params, cryptoKey, buffer(blob.subarray(NONCE_BYTES)))
    .then(
      (opened) => new Uint8Array(opened),
      () => null,
    );
}

/** Seals a text's UTF-8 bytes; returns the blob as standard base64. */
export async function encrypt(plaintext: string, key: Uint8Array): Promise<string> {
  return fromByteArray(await seal(utf8Bytes(plaintext), key));
}

/** Opens a base64 blob made by `encrypt`. A wrong key, a changed byte or bad base64 all fail alike. */
export async function decrypt(blob: string, key: OpeningKey): Promise<string> {
  let bytes: Uint8Array;
  try {
    bytes = toByteArray(blob);
  } catch (error) {
    throw new CryptoError('Decryption failed', error);
  }
  if (bytes.length < MIN_BLOB_BYTES) throw new CryptoError('Decryption failed', new CryptoError('Cipher blob too short'));
  return utf8Text(await open(bytes, key));
}

/** Seals bytes, binding the optional additional data, which is not stored in the blob. */
export function encryptBytes(plaintext: Uint8Array, key: Uint8Array, additionalData?: Uint8Array): Promise<Uint8Array> {
  return seal(plaintext, key, additionalData);
}

/** Opens a blob made by `encryptBytes`; the additional data must be the same bytes. The opened bytes are a buffer of their own. */
export async function decryptBytes(blob: Uint8Array, key: OpeningKey, additionalData?: Uint8Array): Promise<Uint8Array> {
  if (ArrayBuffer.isView(key)) checkKey(key);
  if (blob.length < MIN_BLOB_BYTES) throw new CryptoError('Cipher blob too short');
  return open(blob, key, additionalData);
}

/** HMAC-SHA256 of a text's UTF-8 bytes, as standard base64. */
export async function computeHmacSha256(key: Uint8Array, text: string): Promise<string> {
  checkKey(key);
  try {
    const hmacKey = await subtle().importKey('raw', buffer(key), { name: 'HMAC', hash: 'SHA-256' }, false, ['sign']);
    return fromByteArray(new Uint8Array(await subtle().sign('HMAC', hmacKey, buffer(utf8Bytes(text)))));
  } catch (error) {
    throw new CryptoError('HMAC computation failed', error);
  }
}

/** Raw HMAC with the named hash over bytes. Any key length Web Crypto takes is used as given. */
export async function computeHmac(hash: string, key: Uint8Array, data: Uint8Array): Promise<Uint8Array> {
  try {
    const hmacKey = await subtle().importKey('raw', buffer(key), { name: 'HMAC', hash }, false, ['sign']);
    return new Uint8Array(await subtle().sign('HMAC', hmacKey, buffer(data)));
  } catch (error) {
    throw new CryptoError(`HMAC-${hash.replace('-', '')} computation failed`, error);
  }
}
