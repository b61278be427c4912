import { Buffer } from 'node:buffer';

import { fromByteArray, toByteArray, toByteArrayFromAscii, utf8Bytes, utf8Text } from './encoding';

describe('base64', () => {
  it('agrees with an independent encoder at every tail length, both ways', () => {
    for (let length = 0; length < 70; length++) {
      const bytes = Uint8Array.from({ length }, (_, i) => (i * 37 + length) & 0xff);
      const reference = Buffer.from(bytes).toString('base64');
      expect(fromByteArray(bytes)).toBe(reference);
      expect(toByteArray(reference)).toEqual(bytes);
    }
  });

  it('writes the standard or the URL-safe alphabet, keeping the padding', () => {
    expect(fromByteArray(new Uint8Array([0xfb, 0xff]))).toBe('+/8=');
    expect(fromByteArray(new Uint8Array([0xfb, 0xff]), true)).toBe('-_8=');
  });

  it.each([
    ['', []],
    ['+/8', [0xfb, 0xff]],
    ['+/8=', [0xfb, 0xff]],
    [' +/\n8=\t', [0xfb, 0xff]],
    ['QQ', [0x41]],
    ['QR==', [0x41]],
  ])('decodes %j forgivingly', (text, bytes) => {
    expect(toByteArray(text)).toEqual(new Uint8Array(bytes));
  });

  it.each(['-_8=', 'QQ=', 'QUJD=', 'Q', 'QQ==QQ==', 'QUJ\u00e9', 'QU JD*', 'QUJ\u0141', 'QUJDR*', 'QUJD\u0141Q', 'QUJDQU=J'])('refuses %j as atob would', (text) => {
    expect(() => toByteArray(text)).toThrow(expect.objectContaining({ name: 'InvalidCharacterError' }));
  });
});

describe('base64 from ASCII bytes', () => {
  it('decodes what the text decoder decodes, at every tail length', () => {
    for (let length = 0; length < 70; length++) {
      const bytes = Uint8Array.from({ length }, (_, i) => (i * 53 + length) & 0xff);
      const text = Buffer.from(bytes).toString('base64');
      expect(toByteArrayFromAscii(utf8Bytes(text))).toEqual(bytes);
      expect(toByteArrayFromAscii(utf8Bytes(text.replace(/=+$/, '')))).toEqual(bytes);
    }
  });

  it.each(['', '+/8', '+/8=', 'QQ', 'QR==', '-_8=', 'QQ=', 'QUJD=', 'Q', 'QQ==QQ==', 'QUJ\u00e9', 'QU JD*', 'QU=D', '=QUJ'])(
    'follows the text decoder for %j',
    (text) => {
      let expected: Uint8Array | 'refused';
      try {
        expected = toByteArray(text);
      } catch {
        expected = 'refused';
      }
      if (expected === 'refused') {
        expect(() => toByteArrayFromAscii(utf8Bytes(text))).toThrow(expect.objectContaining({ name: 'InvalidCharacterError' }));
      } else {
        expect(toByteArrayFromAscii(utf8Bytes(text))).toEqual(expected);
      }
    },
  );

  it('writes into the array it is given when that is long enough', () => {
    const into = new Uint8Array(4).fill(9);
    const decoded = toByteArrayFromAscii(utf8Bytes('QUJD'), into);
    expect(decoded.buffer).toBe(into.buffer);
    expect(Array.from(into)).toEqual([0x41, 0x42, 0x43, 9]);
    expect(toByteArrayFromAscii(utf8Bytes('QUJDRA=='), new Uint8Array(3))).toEqual(new Uint8Array([0x41, 0x42, 0x43, 0x44]));
  });

  it.each([' +/8=', '+/\n8=', 'QUJD\t', 'QU\rJD'])('refuses the white space the text decoder skips in %j', (text) => {
    expect(() => toByteArrayFromAscii(utf8Bytes(text))).toThrow(expect.objectContaining({ name: 'InvalidCharacterError' }));
  });
});

describe('UTF-8', () => {
  it('replaces unpaired surrogates and invalid sequences instead of failing', () => {
    expect(Array.from(utf8Bytes('a\ud800'))).toEqual([0x61, 0xef, 0xbf, 0xbd]);
    expect(utf8Text(new Uint8Array([0x61, 0xff, 0x62]))).toBe('a\ufffdb');
    expect(utf8Text(utf8Bytes('Grüße 🗝'))).toBe('Grüße 🗝');
  });
});
