import { hex, toHex, wycheproof } from '../../test/vectors';
import { CryptoError } from './errors';
import { hkdfSha256 } from './hkdf';

describe('HKDF-SHA256 against Wycheproof', () => {
  const tests = wycheproof('hkdf_sha256_test').flatMap((g) => g.tests);

  it('derives every valid output, empty salts and the largest size included', async () => {
    const wrong: number[] = [];
    for (const t of tests.filter((c) => c.result === 'valid')) {
      const okm = await hkdfSha256(hex(t.ikm), hex(t.salt), hex(t.info), t.size as number);
      if (toHex(okm) !== t.okm) wrong.push(t.tcId);
    }
    expect(wrong).toEqual([]);
  });

  it('refuses every invalid size', async () => {
    const invalid = tests.filter((c) => c.result === 'invalid');
    expect(invalid.length).toBeGreaterThan(0);
    for (const t of invalid) {
      await expect(hkdfSha256(hex(t.ikm), hex(t.salt), hex(t.info), t.size as number)).rejects.toBeInstanceOf(CryptoError);
    }
  });
});
