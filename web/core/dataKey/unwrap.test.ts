import { Buffer } from 'node:buffer';

import { passwordKey, sealBytes } from '../../test/vaultFixture';
import { unwrapDEK } from './unwrap';

const SALT = new Uint8Array(32).fill(3);
const pwKey = passwordKey('pw', SALT);

function wrap(plaintext: string, key = pwKey): string {
  return Buffer.from(sealBytes(key, Buffer.from(plaintext, 'latin1'))).toString('base64');
}

describe('unwrapDEK', () => {
  it('returns the 32 key bytes of a 96-character wrapped key', async () => {
    const dek = Uint8Array.from({ length: 32 }, (_, i) => 255 - i);
    const wrapped = wrap(Buffer.from(dek).toString('base64'));
    expect(wrapped).toHaveLength(96);
    await expect(unwrapDEK(wrapped, pwKey)).resolves.toEqual(dek);
  });

  it('zeroes the decrypted plaintext after use', async () => {
    const decrypted: ArrayBuffer[] = [];
    const original = globalThis.crypto.subtle.decrypt.bind(globalThis.crypto.subtle);
    const spy = jest.spyOn(globalThis.crypto.subtle, 'decrypt').mockImplementation(async (...args) => {
      const result = await original(...args);
      decrypted.push(result);
      return result;
    });
    await unwrapDEK(wrap(Buffer.alloc(32, 9).toString('base64')), pwKey);
    spy.mockRestore();
    expect(decrypted).toHaveLength(1);
    expect(new Uint8Array(decrypted[0]!).every((b) => b === 0)).toBe(true);
  });

  it.each([
    ['a wrong password key', wrap(Buffer.alloc(32, 1).toString('base64')), new Uint8Array(32).fill(4)],
    ['a damaged wrapped key', `${wrap(Buffer.alloc(32, 1).toString('base64')).slice(0, 90)}AAAAAA`, pwKey],
    ['a plaintext outside the base64 alphabet', wrap(`${Buffer.alloc(30, 1).toString('base64')}*`), pwKey],
    ['text that is not base64', '***', pwKey],
  ])('fails with "Decryption failed" for %s', async (_what, wrapped, key) => {
    await expect(unwrapDEK(wrapped, key)).rejects.toMatchObject({ name: 'CryptoError', message: 'Decryption failed' });
  });
});
