// Pairing codes: the text a desktop shows for the phone to scan. It says where to connect (a TCP
// port and up to four local IPv4 addresses), until when, and the two keys that the Noise session
// is bound to. The host writes transfer codes with the same byte layout; the direct sync writes its
// own under another prefix.
import { fromByteArray, toByteArray } from '../../core/crypto/encoding';
import { TransferError } from './errors';

export const CODE_PREFIX = 'bryndlemar-transfer:';
/** A code without extensions: the only version the desktop writes. */
export const CODE_VERSION = 1;
/** A code with extensions, written only between two phones; read, never written here. */
export const CODE_VERSION_ROUTES = 2;
/** How long a shown code stays valid. */
export const CODE_LIFETIME_MS = 180_000;
export const MAX_CODE_ADDRESSES = 4;
export const CODE_KEY_BYTES = 32;

// Expiry (4), port (2) and the address count (1) come before the addresses.
const HEAD_BYTES = 7;

export interface TransferCodeInfo {
  /** Dotted IPv4 texts, in the order the phone tries them. */
  addresses: string[];
  port: number;
  /** The responder's static X25519 public key. */
  publicKey: Uint8Array;
  psk: Uint8Array;
  /** Milliseconds since the epoch; the code carries whole seconds. */
  expiresAt: number;
}

/** 10/8, 172.16/12, 192.168/16 and the link-local 169.254/16; nothing else goes into a code. */
export function isPrivateIPv4(octets: readonly number[]): boolean {
  if (octets.length !== 4 || octets.some((octet) => !Number.isInteger(octet) || octet < 0 || octet > 255)) return false;
  const [a, b] = octets as [number, number, number, number];
  return a === 10 || (a === 172 && b >= 16 && b <= 31) || (a === 192 && b === 168) || (a === 169 && b === 254);
}

function readAddress(text: string): number[] | null {
  const parts = text.split('.');
  if (parts.length !== 4 || parts.some((part) => !/^\d{1,3}$/.test(part))) return null;
  const octets = parts.map(Number);
  return octets.every((octet) => octet <= 255) ? octets : null;
}

function base64Url(bytes: Uint8Array): string {
  return fromByteArray(bytes, true).replace(/=+$/, '');
}

export function encodeTransferCode(info: TransferCodeInfo, prefix: string = CODE_PREFIX): string {
  const octets = info.addresses.map(readAddress);
  if (octets.length < 1 || octets.length > MAX_CODE_ADDRESSES || octets.some((address) => !address || !isPrivateIPv4(address))) {
    throw new TransferError('no-wifi', 'No private IPv4 address to put in the code');
  }
  if (!Number.isInteger(info.port) || info.port < 1 || info.port > 65535) throw new TransferError('protocol', 'Bad port');
  if (info.publicKey.length !== CODE_KEY_BYTES || info.psk.length !== CODE_KEY_BYTES) throw new TransferError('protocol', 'Bad key');

  const bytes = new Uint8Array(HEAD_BYTES + 4 * octets.length + 2 * CODE_KEY_BYTES);
  const view = new DataView(bytes.buffer);
  view.setUint32(0, Math.floor(info.expiresAt / 1000));
  view.setUint16(4, info.port);
  bytes[6] = octets.length;
  octets.forEach((address, i) => bytes.set(address as number[], HEAD_BYTES + 4 * i));
  bytes.set(info.publicKey, HEAD_BYTES + 4 * octets.length);
  bytes.set(info.psk, HEAD_BYTES + 4 * octets.length + CODE_KEY_BYTES);
  return `${prefix}${CODE_VERSION}:${base64Url(bytes)}`;
}

function notACode(detail: string): TransferError {
  return new TransferError('not-a-code', `Not a Bryndlemar transfer code: ${detail}`);
}

// Only the one canonical text of the bytes is taken: padding, the standard alphabet's "+" and "/",
// or stray bits in the last character would give a second text for the same code.
function decodePayload(text: string): Uint8Array {
  if (!/^[A-Za-z0-9_-]*$/.test(text)) throw notACode('payload');
  let bytes: Uint8Array;
  try {
    bytes = toByteArray(text.replace(/-/g, '+').replace(/_/g, '/'));
  } catch {
    throw notACode('payload');
  }
  if (base64Url(bytes) !== text || bytes.length < HEAD_BYTES) throw notACode('payload');
  return bytes;
}

/** Reads a code as the phone does; every refusal is a `TransferError`. */
export function parseTransferCode(text: string, now: number, prefix: string = CODE_PREFIX): TransferCodeInfo {
  if (!text.startsWith(prefix)) throw notACode('prefix');
  const rest = text.slice(prefix.length);
  const colon = rest.indexOf(':');
  if (colon < 1) throw notACode('no version');
  const versionText = rest.slice(0, colon);
  if (!/^\d{1,3}$/.test(versionText)) throw notACode('version');
  const version = Number(versionText);
  if (version !== CODE_VERSION && version !== CODE_VERSION_ROUTES) {
    throw new TransferError('version', 'This code was made by a different version of Bryndlemar');
  }

  const bytes = decodePayload(rest.slice(colon + 1));
  const count = bytes[6] as number;
  const length = HEAD_BYTES + 4 * count + 2 * CODE_KEY_BYTES;
  if (count > MAX_CODE_ADDRESSES) throw notACode('length');
  if (version === CODE_VERSION && (count === 0 || bytes.length !== length)) throw notACode('length');
  if (version === CODE_VERSION_ROUTES && bytes.length <= length) throw notACode('length');

  const addresses: string[] = [];
  for (let i = 0; i < count; i++) {
    const octets = Array.from(bytes.subarray(HEAD_BYTES + 4 * i, HEAD_BYTES + 4 * i + 4));
    if (!isPrivateIPv4(octets)) throw notACode('address');
    addresses.push(octets.join('.'));
  }
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const port = view.getUint16(4);
  if (port === 0) throw notACode('port');
  const expiresAt = view.getUint32(0) * 1000;
  // A code read in its last second is still good.
  if (now > expiresAt) throw new TransferError('expired', 'This code has expired');

  const keys = HEAD_BYTES + 4 * count;
  return {
    addresses,
    port,
    publicKey: bytes.slice(keys, keys + CODE_KEY_BYTES),
    psk: bytes.slice(keys + CODE_KEY_BYTES, keys + 2 * CODE_KEY_BYTES),
    expiresAt,
  };
}
