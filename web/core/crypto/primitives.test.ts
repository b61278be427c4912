import { pbkdf2Sync } from 'node:crypto';

import { hex, toHex, wycheproof } from '../../test/vectors';
import { fromByteArray, utf8Bytes } from './encoding';
import { CryptoError } from './errors';
import {
  computeHmac,
  computeHmacSha256,
  decrypt,
  decryptBytes,
  deriveKey,
  encrypt,
  encryptBytes,
  pbkdf2Sha256,
  PBKDF2_SHA256_ITERATIONS,
} from './primitives';

const KEY = new Uint8Array(32).map((_, i) => i + 1);

function concat(...parts: Uint8Array[]): Uint8Array {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const part of parts) {
    out.set(part, at);
    at += part.length;
  }
  return out;
}

afterEach(() => jest.restoreAllMocks());

describe('AES-256-GCM against Wycheproof', () => {
  // The blob layout fixes a 12-byte nonce and a 16-byte tag, and the key check 32-byte keys.
  const tests = wycheproof('aes_gcm_test')
    .filter((g) => g.keySize === 256 && g.ivSize === 96 && g.tagSize === 128)
    .flatMap((g) => g.tests);
  const valid = tests.filter((t) => t.result === 'valid');
  const invalid = tests.filter((t) => t.result === 'invalid');

  it('has both kinds of case to run', () => {
    expect(valid.length).toBeGreaterThan(30);
    expect(invalid.length).toBeGreaterThan(20);
  });

  it('opens every valid blob to its message', async () => {
    const wrong: number[] = [];
    for (const t of valid) {
      const opened = await decryptBytes(concat(hex(t.iv), hex(t.ct), hex(t.tag)), hex(t.key), hex(t.aad));
      if (toHex(opened) !== t.msg) wrong.push(t.tcId);
    }
    expect(wrong).toEqual([]);
  });

  it('seals every valid message to the published ciphertext and tag under the published nonce', async () => {
    const wrong: number[] = [];
    for (const t of valid) {
      jest.spyOn(globalThis.crypto, 'getRandomValues').mockImplementationOnce((array) => {
        (array as Uint8Array).set(hex(t.iv));
        return array;
      });
      const blob = await encryptBytes(hex(t.msg), hex(t.key), hex(t.aad));
      if (toHex(blob) !== `${t.iv}${t.ct}${t.tag}`) wrong.push(t.tcId);
    }
    expect(wrong).toEqual([]);
  });

  it('refuses every invalid blob as a failed decryption', async () => {
    const opened: number[] = [];
    for (const t of invalid) {
      const outcome = await decryptBytes(concat(hex(t.iv), hex(t.ct), hex(t.tag)), hex(t.key), hex(t.aad)).catch((e: unknown) => e);
      if (!(outcome instanceof CryptoError) || outcome.message !== 'Decryption failed') opened.push(t.tcId);
    }
    expect(opened).toEqual([]);
  });
});

describe('PBKDF2-HMAC-SHA256 against Wycheproof', () => {
  it('derives every published key', async () => {
    const tests = wycheproof('pbkdf2_hmacsha256_test').flatMap((g) => g.tests);
    expect(tests.some((t) => t.flags.includes('NonUtf8'))).toBe(true);
    const wrong: number[] = [];
    for (const t of tests) {
      const dk = await pbkdf2Sha256(hex(t.password), hex(t.salt), t.iterationCount as number, (t.dkLen as number) * 8);
      if ((toHex(dk) === t.dk) !== (t.result === 'valid')) wrong.push(t.tcId);
    }
    expect(wrong).toEqual([]);
  });
});

describe('HMAC-SHA256 against Wycheproof', () => {
  it('matches valid tags and differs from invalid ones, whatever the key length', async () => {
    const wrong: number[] = [];
    let invalid = 0;
    for (const group of wycheproof('hmac_sha256_test')) {
      const tagBytes = (group.tagSize as number) / 8;
      for (const t of group.tests) {
        const mac = await computeHmac('SHA-256', hex(t.key), hex(t.msg));
        if (t.result === 'invalid') invalid++;
        if ((toHex(mac.subarray(0, tagBytes)) === t.tag) !== (t.result === 'valid')) wrong.push(t.tcId);
      }
    }
    expect(invalid).toBeGreaterThan(50);
    expect(wrong).toEqual([]);
  });
});

describe('deriveKey', () => {
  it('derives the vault key with 600,000 iterations, keeping a given salt', async () => {
    const salt = new Uint8Array(32).fill(7);
    const { key, salt: used } = await deriveKey('correct hörse', salt);
    expect(used).toBe(salt);
    const expected = pbkdf2Sync(Buffer.from('correct hörse', 'utf8'), Buffer.from(salt), PBKDF2_SHA256_ITERATIONS, 32, 'sha256');
    expect(toHex(key)).toBe(expected.toString('hex'));
  });

  it('draws a fresh 32-byte salt when none is given', async () => {
    const first = await deriveKey('pw');
    const second = await deriveKey('pw');
    expect(first.salt).toHaveLength(32);
    expect(toHex(first.salt)).not.toBe(toHex(second.salt));
    expect(toHex(first.key)).not.toBe(toHex(second.key));
  });

  it('reports a failing derivation as "Key derivation failed" with the cause', async () => {
    const failure = new Error('no PBKDF2 here');
    jest.spyOn(globalThis.crypto.subtle, 'importKey').mockRejectedValueOnce(failure);
    await expect(deriveKey('pw', new Uint8Array(32))).rejects.toMatchObject({
      name: 'CryptoError',
      message: 'Key derivation failed',
      cause: failure,
    });
  });
});

describe('sealed blobs', () => {
  it('seals the empty text into 28 bytes that open to the empty text, never twice the same', async () => {
    const first = await encrypt('', KEY);
    const second = await encrypt('', KEY);
    expect(first).toHaveLength(40);
    expect(first).not.toBe(second);
    await expect(decrypt(first, KEY)).resolves.toBe('');
  });

  it('round-trips text as UTF-8 and bytes with additional data', async () => {
    await expect(decrypt(await encrypt('naïve — 🔑', KEY), KEY)).resolves.toBe('naïve — 🔑');
    const aad = utf8Bytes('where');
    const blob = await encryptBytes(new Uint8Array([1, 2, 3]), KEY, aad);
    expect(blob).toHaveLength(12 + 3 + 16);
    await expect(decryptBytes(blob, KEY, aad)).resolves.toEqual(new Uint8Array([1, 2, 3]));
    await expect(decryptBytes(await encryptBytes(new Uint8Array(0), KEY), KEY)).resolves.toEqual(new Uint8Array(0));
  });

  it('fails alike for other additional data, another key, a changed byte or bad base64', async () => {
    const blob = await encryptBytes(new Uint8Array([9, 9]), KEY, utf8Bytes('a'));
    const changed = blob.slice();
    changed[13] = (changed[13] as number) ^ 1;
    const otherKey = KEY.map((b) => b ^ 0xff);
    const text = await encrypt('secret', KEY);
    const failures = await Promise.all([
      decryptBytes(blob, KEY, utf8Bytes('b')).catch((e: unknown) => e),
      decryptBytes(blob, KEY).catch((e: unknown) => e),
      decryptBytes(blob, otherKey, utf8Bytes('a')).catch((e: unknown) => e),
      decryptBytes(changed, KEY, utf8Bytes('a')).catch((e: unknown) => e),
      decrypt(text, otherKey).catch((e: unknown) => e),
      decrypt(`${text.slice(0, -4)}-_-_`, KEY).catch((e: unknown) => e),
      decrypt(fromByteArray(new Uint8Array(27)), KEY).catch((e: unknown) => e),
    ]);
    for (const failure of failures) {
      expect(failure).toBeInstanceOf(CryptoError);
      expect((failure as CryptoError).message).toBe('Decryption failed');
      expect((failure as CryptoError).cause).toBeDefined();
    }
  });

  it('refuses a short blob before any decryption', async () => {
    const decryptSpy = jest.spyOn(globalThis.crypto.subtle, 'decrypt');
    await expect(decryptBytes(new Uint8Array(27), KEY)).rejects.toThrow(new CryptoError('Cipher blob too short'));
    expect(decryptSpy).not.toHaveBeenCalled();
  });

  it.each([
    ['a 31-byte key', new Uint8Array(31).fill(1), 'Invalid key length: expected 32, got 31'],
    ['a wiped key', new Uint8Array(32), 'Refusing to use an all-zero key (DEK was wiped mid-operation)'],
  ])('refuses %s before any cryptography runs', async (_what, key, message) => {
    const importSpy = jest.spyOn(globalThis.crypto.subtle, 'importKey');
    const calls = [
      encrypt('x', key),
      encryptBytes(new Uint8Array(1), key),
      decryptBytes(new Uint8Array(40), key),
      computeHmacSha256(key, 'x'),
    ];
    for (const call of calls) await expect(call).rejects.toThrow(new CryptoError(message));
    expect(importSpy).not.toHaveBeenCalled();
  });

  it('opens with a wiped key only as an ordinary failed decryption', async () => {
    const blob = await encrypt('x', KEY);
    await expect(decrypt(blob, new Uint8Array(32))).rejects.toThrow(new CryptoError('Decryption failed'));
  });
});

describe('HMAC helpers', () => {
  it('gives the base64 of the raw MAC of the text', async () => {
    const mac = await computeHmacSha256(KEY, 'hello');
    expect(mac).toHaveLength(44);
    expect(mac).toBe(fromByteArray(await computeHmac('SHA-256', KEY, utf8Bytes('hello'))));
  });

  it('names the hash in its failure', async () => {
    await expect(computeHmac('SHA-999', KEY, new Uint8Array(1))).rejects.toThrow(new CryptoError('HMAC-SHA999 computation failed'));
  });
});
