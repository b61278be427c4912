import { fromByteArray } from '../../core/crypto/encoding';
import { CODE_PREFIX, encodeTransferCode, isPrivateIPv4, parseTransferCode, type TransferCodeInfo } from './codes';
import { TransferError } from './errors';

const key = (fill: number) => new Uint8Array(32).fill(fill);
const INFO: TransferCodeInfo = {
  addresses: ['192.168.1.20', '10.0.0.5', '172.31.255.1', '169.254.7.7'],
  port: 51_234,
  publicKey: key(7),
  psk: key(9),
  expiresAt: 1_700_000_181_999,
};
const EXPIRY_MS = 1_700_000_181_000;

function refusal(run: () => unknown): { code: string; message: string } {
  try {
    run();
  } catch (error) {
    expect(error).toBeInstanceOf(TransferError);
    const { code, message, name } = error as TransferError;
    expect(name).toBe('TransferError');
    return { code, message };
  }
  throw new Error('expected a refusal');
}

// A code text around hand-made payload bytes.
function codeOf(bytes: Uint8Array, version = '1', prefix = CODE_PREFIX): string {
  return `${prefix}${version}:${fromByteArray(bytes, true).replace(/=+$/, '')}`;
}

function payload(count: number, { extra = 0, port = 443, address = [10, 1, 2, 3] } = {}): Uint8Array {
  const bytes = new Uint8Array(7 + 4 * count + 64 + extra);
  new DataView(bytes.buffer).setUint32(0, 1_700_000_181);
  new DataView(bytes.buffer).setUint16(4, port);
  bytes[6] = count;
  for (let i = 0; i < count; i++) bytes.set(address, 7 + 4 * i);
  return bytes;
}

describe('isPrivateIPv4', () => {
  test.each([
    [[10, 0, 0, 1], true],
    [[172, 16, 0, 1], true],
    [[172, 31, 9, 9], true],
    [[172, 15, 0, 1], false],
    [[172, 32, 0, 1], false],
    [[192, 168, 0, 1], true],
    [[192, 169, 0, 1], false],
    [[169, 254, 1, 1], true],
    [[127, 0, 0, 1], false],
    [[100, 64, 0, 1], false],
    [[8, 8, 4, 4], false],
    [[10, 0, 0, 256], false],
    [[10, 0, 0], false],
  ])('%j is private: %s', (octets, expected) => {
    expect(isPrivateIPv4(octets)).toBe(expected);
  });
});

describe('writing and reading a code', () => {
  test('a round trip gives back the addresses, port and keys, and the expiry to the whole second', () => {
    const text = encodeTransferCode(INFO);
    expect(text).toMatch(/^bryndlemar-transfer:1:[A-Za-z0-9_-]+$/);
    // The host's layout: 87 payload bytes for four addresses make a 138-character code.
    expect(text).toHaveLength(138);
    expect(parseTransferCode(text, EXPIRY_MS)).toEqual({ ...INFO, expiresAt: EXPIRY_MS });
    const sync = encodeTransferCode({ ...INFO, addresses: ['10.0.0.5'] }, 'bryndlemar-sync:');
    expect(sync.startsWith('bryndlemar-sync:1:')).toBe(true);
    expect(parseTransferCode(sync, 0, 'bryndlemar-sync:').addresses).toEqual(['10.0.0.5']);
  });

  test('the code is good up to the last millisecond of its second, and expired one after', () => {
    const text = encodeTransferCode(INFO);
    expect(parseTransferCode(text, EXPIRY_MS).port).toBe(INFO.port);
    expect(refusal(() => parseTransferCode(text, EXPIRY_MS + 1))).toEqual({ code: 'expired', message: 'This code has expired' });
  });

  test.each([
    ['five addresses', { addresses: ['10.0.0.1', '10.0.0.2', '10.0.0.3', '10.0.0.4', '10.0.0.5'] }],
    ['none', { addresses: [] }],
    ['loopback', { addresses: ['127.0.0.1'] }],
    ['a public address', { addresses: ['10.0.0.1', '8.8.8.8'] }],
    ['an octet above 255', { addresses: ['10.0.0.256'] }],
    ['not an address', { addresses: ['10.0.0'] }],
  ])('writing refuses %s as no-wifi', (_what, change) => {
    expect(refusal(() => encodeTransferCode({ ...INFO, ...change }))).toEqual({
      code: 'no-wifi',
      message: 'No private IPv4 address to put in the code',
    });
  });

  test.each([
    [{ port: 0 }, 'Bad port'],
    [{ port: 65_536 }, 'Bad port'],
    [{ port: 80.5 }, 'Bad port'],
    [{ publicKey: key(1).subarray(1) }, 'Bad key'],
    [{ psk: new Uint8Array(33) }, 'Bad key'],
  ])('writing refuses %j: %s', (change, message) => {
    expect(refusal(() => encodeTransferCode({ ...INFO, ...change }))).toEqual({ code: 'protocol', message });
  });
});

describe('reading refuses', () => {
  const good = encodeTransferCode({ ...INFO, addresses: ['10.1.2.3'] });
  const body = good.slice(`${CODE_PREFIX}1:`.length);
  const notACode = (detail: string) => ({ code: 'not-a-code', message: `Not a Bryndlemar transfer code: ${detail}` });

  test.each([
    ['another prefix', `bryndlemar-sync:1:${body}`, notACode('prefix')],
    ['no version', `${CODE_PREFIX}:${body}`, notACode('no version')],
    ['no colon after the version', `${CODE_PREFIX}1${body}`, notACode('no version')],
    ['a version of four digits', `${CODE_PREFIX}0001:${body}`, notACode('version')],
    ['a version with a sign', `${CODE_PREFIX}+1:${body}`, notACode('version')],
    ['version 3', `${CODE_PREFIX}3:${body}`, { code: 'version', message: 'This code was made by a different version of Bryndlemar' }],
    ['padding', `${good}=`, notACode('payload')],
    ['a plus', `${good.slice(0, -1)}+`, notACode('payload')],
    ['a slash', `${good.slice(0, -1)}/`, notACode('payload')],
    ['a payload too short to hold anything', `${CODE_PREFIX}1:AAAA`, notACode('payload')],
  ])('%s', (_what, text, expected) => {
    expect(refusal(() => parseTransferCode(text, 0))).toEqual(expected);
  });

  test('version 01 reads as 1', () => {
    expect(parseTransferCode(`${CODE_PREFIX}01:${body}`, 0).addresses).toEqual(['10.1.2.3']);
  });

  test('stray bits in the last character, which re-encode differently', () => {
    // Two addresses make 79 bytes, whose last character carries 4 spare bits.
    const two = encodeTransferCode({ ...INFO, addresses: ['10.1.2.3', '10.1.2.4'] });
    const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_';
    const flipped = alphabet[alphabet.indexOf(two.at(-1) as string) ^ 1] as string;
    expect(parseTransferCode(two, 0).addresses).toHaveLength(2);
    expect(refusal(() => parseTransferCode(`${two.slice(0, -1)}${flipped}`, 0))).toEqual(notACode('payload'));
  });

  test.each([
    ['one byte too long', codeOf(payload(1, { extra: 1 })), notACode('length')],
    ['one byte too short', codeOf(payload(1).subarray(0, 74)), notACode('length')],
    ['no address in version 1', codeOf(payload(0)), notACode('length')],
    ['five addresses', codeOf(payload(5)), notACode('length')],
    ['version 2 without extensions', codeOf(payload(1), '2'), notACode('length')],
    ['a public address', codeOf(payload(1, { address: [8, 8, 8, 8] })), notACode('address')],
    ['port 0', codeOf(payload(1, { port: 0 })), notACode('port')],
  ])('%s', (_what, text, expected) => {
    expect(refusal(() => parseTransferCode(text, 0))).toEqual(expected);
  });

  test('version 2 reads past its extensions', () => {
    const parsed = parseTransferCode(codeOf(payload(2, { extra: 5 }), '2'), 0);
    expect(parsed.addresses).toEqual(['10.1.2.3', '10.1.2.3']);
    expect(parsed.port).toBe(443);
  });
});
