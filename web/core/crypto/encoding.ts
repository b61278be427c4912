// Base64 and UTF-8 helpers. Decoding follows the forgiving-base64 rules of the web platform
// (the rules of atob) without building a binary string, since file contents pass through here.

const ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
const URL_SAFE_ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_';

const DECODE = new Int16Array(128).fill(-1);
for (let i = 0; i < ALPHABET.length; i++) DECODE[ALPHABET.charCodeAt(i)] = i;

function isAsciiWhitespace(code: number): boolean {
  return code === 0x09 || code === 0x0a || code === 0x0c || code === 0x0d || code === 0x20;
}

function invalidBase64(): Error {
  // The same error atob raises, so callers see the platform's failure.
  return new DOMException('The string did not match the expected pattern.', 'InvalidCharacterError');
}

/** Decodes standard base64; white space is ignored and padding may be left out, but not half given. */
export function toByteArray(text: string): Uint8Array {
  const native = nativeDecode(text);
  if (native !== null) return native;
  // Texts almost never hold white space: they are decoded as they stand, and only one that fails
  // is looked at again without it.
  const decoded = decodeBase64Text(text) ?? decodeBase64Text(withoutWhitespace(text));
  if (decoded === null) throw invalidBase64();
  return decoded;
}

type NativeDecoder = (text: string, options: { lastChunkHandling: 'strict' }) => Uint8Array;
const fromBase64 = (Uint8Array as unknown as { fromBase64?: NativeDecoder }).fromBase64;

// The engine's own decoder, where it has one (the web view's does), several times faster on the
// megabytes of a backup's header. Strictly, it takes padded text with zero trailing bits and ASCII
// white space anywhere: text the decoder below takes too, giving the same bytes. Any other text is
// left to the decoder below, which also takes unpadded text, and decides.
function nativeDecode(text: string): Uint8Array | null {
  if (fromBase64 === undefined) return null;
  try {
    return fromBase64.call(Uint8Array, text, { lastChunkHandling: 'strict' });
  } catch {
    return null;
  }
}

function withoutWhitespace(text: string): string {
  let input = '';
  let kept: string[] = [];
  for (let i = 0; i < text.length; i++) {
    if (!isAsciiWhitespace(text.charCodeAt(i))) kept.push(text[i] as string);
    if (kept.length >= 8192) {
      input += kept.join('');
      kept = [];
    }
  }
  return input + kept.join('');
}

// The bytes of base64 text without white space, or null when it is not such text.
function decodeBase64Text(input: string): Uint8Array | null {
  let length = input.length;
  if (length % 4 === 0 && length > 0 && input.charCodeAt(length - 1) === 0x3d) {
    length -= 1;
    if (input.charCodeAt(length - 1) === 0x3d) length -= 1;
  }
  if (length % 4 === 1) return null;
  const rest = length % 4;
  const full = length - rest;
  const out = new Uint8Array(Math.floor((length * 6) / 8));
  let written = 0;
  // Four characters at a time: every list row and every opened file passes through here.
  for (let i = 0; i < full; i += 4) {
    const c0 = input.charCodeAt(i);
    const c1 = input.charCodeAt(i + 1);
    const c2 = input.charCodeAt(i + 2);
    const c3 = input.charCodeAt(i + 3);
    if ((c0 | c1 | c2 | c3) > 127) return null;
    const a = DECODE[c0] as number;
    const b = DECODE[c1] as number;
    const c = DECODE[c2] as number;
    const d = DECODE[c3] as number;
    if ((a | b | c | d) < 0) return null;
    const n = (a << 18) | (b << 12) | (c << 6) | d;
    out[written] = n >>> 16;
    out[written + 1] = (n >>> 8) & 0xff;
    out[written + 2] = n & 0xff;
    written += 3;
  }
  if (rest > 0) {
    const c0 = input.charCodeAt(full);
    const c1 = input.charCodeAt(full + 1);
    const c2 = rest === 3 ? input.charCodeAt(full + 2) : 0x41;
    if ((c0 | c1 | c2) > 127) return null;
    const a = DECODE[c0] as number;
    const b = DECODE[c1] as number;
    const c = DECODE[c2] as number;
    if ((a | b | c) < 0) return null;
    const n = (a << 18) | (b << 12) | (c << 6);
    out[written] = n >>> 16;
    if (rest === 3) out[written + 1] = (n >>> 8) & 0xff;
  }
  return out;
}

// Values of base64 characters by byte, -1 for any other byte.
const DECODE_BYTE = new Int16Array(256).fill(-1);
DECODE_BYTE.set(DECODE);

/**
 * Decodes standard base64 written as ASCII bytes without first making a string of it: the frames of
 * a backup are decoded this way, megabytes at a time. The rules of `toByteArray`, except that white
 * space is refused like any other byte outside the alphabet. The bytes go into the start of `into`
 * when it is long enough, else into a new array.
 */
export function toByteArrayFromAscii(ascii: Uint8Array, into?: Uint8Array): Uint8Array {
  let length = ascii.length;
  if (length % 4 === 0 && length > 0 && ascii[length - 1] === 0x3d) {
    length -= 1;
    if (ascii[length - 1] === 0x3d) length -= 1;
  }
  const rest = length % 4;
  if (rest === 1) throw invalidBase64();
  const full = length - rest;
  const size = Math.floor((length * 6) / 8);
  const out = into && into.length >= size ? into.subarray(0, size) : new Uint8Array(size);
  let written = 0;
  for (let i = 0; i < full; i += 4) {
    const a = DECODE_BYTE[ascii[i] as number] as number;
    const b = DECODE_BYTE[ascii[i + 1] as number] as number;
    const c = DECODE_BYTE[ascii[i + 2] as number] as number;
    const d = DECODE_BYTE[ascii[i + 3] as number] as number;
    if ((a | b | c | d) < 0) throw invalidBase64();
    const n = (a << 18) | (b << 12) | (c << 6) | d;
    out[written] = n >>> 16;
    out[written + 1] = (n >>> 8) & 0xff;
    out[written + 2] = n & 0xff;
    written += 3;
  }
  if (rest > 0) {
    const a = DECODE_BYTE[ascii[full] as number] as number;
    const b = DECODE_BYTE[ascii[full + 1] as number] as number;
    const c = rest === 3 ? (DECODE_BYTE[ascii[full + 2] as number] as number) : 0;
    if ((a | b | c) < 0) throw invalidBase64();
    const n = (a << 18) | (b << 12) | (c << 6);
    out[written] = n >>> 16;
    if (rest === 3) out[written + 1] = (n >>> 8) & 0xff;
  }
  return out;
}

/** Encodes with "=" padding; the URL-safe alphabet keeps the padding too. */
export function fromByteArray(bytes: Uint8Array, urlSafe = false): string {
  const alphabet = urlSafe ? URL_SAFE_ALPHABET : ALPHABET;
  const parts: string[] = [];
  const chunk: number[] = [];
  const full = bytes.length - (bytes.length % 3);
  for (let i = 0; i < full; i += 3) {
    const n = ((bytes[i] as number) << 16) | ((bytes[i + 1] as number) << 8) | (bytes[i + 2] as number);
    chunk.push(
      alphabet.charCodeAt(n >>> 18),
      alphabet.charCodeAt((n >>> 12) & 63),
      alphabet.charCodeAt((n >>> 6) & 63),
      alphabet.charCodeAt(n & 63),
    );
    if (chunk.length >= 16384) {
      parts.push(String.fromCharCode(...chunk));
      chunk.length = 0;
    }
  }
  const rest = bytes.length - full;
  if (rest === 1) {
    const n = (bytes[full] as number) << 16;
    chunk.push(alphabet.charCodeAt(n >>> 18), alphabet.charCodeAt((n >>> 12) & 63), 0x3d, 0x3d);
  } else if (rest === 2) {
    const n = ((bytes[full] as number) << 16) | ((bytes[full + 1] as number) << 8);
    chunk.push(alphabet.charCodeAt(n >>> 18), alphabet.charCodeAt((n >>> 12) & 63), alphabet.charCodeAt((n >>> 6) & 63), 0x3d);
  }
  parts.push(String.fromCharCode(...chunk));
  return parts.join('');
}

const encoder = new TextEncoder();
const decoder = new TextDecoder('utf-8');

/** UTF-8 bytes of a text; an unpaired surrogate becomes U+FFFD. */
export function utf8Bytes(text: string): Uint8Array {
  return encoder.encode(text);
}

/** Text of UTF-8 bytes; an invalid sequence becomes U+FFFD rather than an error. */
export function utf8Text(bytes: Uint8Array): string {
  return decoder.decode(bytes);
}
