import { sha256, sha256Hex } from './sha256';
import { utf8Bytes } from './encoding';
import { toHex } from '../../test/vectors';

describe('sha256', () => {
  it.each([
    ['', 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855'],
    ['abc', 'ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad'],
    [
      'abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq',
      '248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1',
    ],
  ])('matches the published digest of %j', (text, digest) => {
    expect(sha256Hex(utf8Bytes(text))).toBe(digest);
  });

  it('matches the published digest of a million "a"', () => {
    expect(sha256Hex(new Uint8Array(1_000_000).fill(0x61))).toBe(
      'cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0',
    );
  });

  it('agrees with Web Crypto around the block and padding edges, also on a view into a larger buffer', async () => {
    for (const length of [1, 55, 56, 63, 64, 65, 119, 120, 128, 1000]) {
      const backing = Uint8Array.from({ length: length + 7 }, (_, i) => (i * 131) & 0xff);
      const bytes = backing.subarray(3, 3 + length);
      const expected = new Uint8Array(await globalThis.crypto.subtle.digest('SHA-256', bytes.slice()));
      expect(toHex(sha256(bytes))).toBe(toHex(expected));
    }
  });
});
