// The phone's side of the Noise session (Noise_NKpsk0_25519_ChaChaPoly_SHA256, initiator role) on
// Node's own crypto, and the six digits it shows. Shares nothing with the page or the host but the
// protocol labels.
import {
  createCipheriv,
  createDecipheriv,
  createHash,
  createHmac,
  createPrivateKey,
  createPublicKey,
  diffieHellman,
  randomBytes,
  type KeyObject,
} from 'node:crypto';

import { MATCHING_NUMBER_LABEL } from '../../../../web/core/protocol/labels';

const PROTOCOL_NAME = 'Noise_NKpsk0_25519_ChaChaPoly_SHA256';
// DER wrappings of raw X25519 keys: PKCS #8 for a private key, SubjectPublicKeyInfo for a public one.
const PKCS8_PREFIX = Buffer.from('302e020100300506032b656e04220420', 'hex');
const SPKI_PREFIX = Buffer.from('302a300506032b656e032100', 'hex');
const EMPTY = Buffer.alloc(0);

function privateKey(raw: Buffer): KeyObject {
  return createPrivateKey({ key: Buffer.concat([PKCS8_PREFIX, raw]), format: 'der', type: 'pkcs8' });
}

function publicKey(raw: Buffer): KeyObject {
  return createPublicKey({ key: Buffer.concat([SPKI_PREFIX, raw]), format: 'der', type: 'spki' });
}

export function x25519Public(rawPrivate: Buffer): Buffer {
  const der = createPublicKey(privateKey(rawPrivate)).export({ format: 'der', type: 'spki' });
  return Buffer.from(der.subarray(SPKI_PREFIX.length));
}

function dh(rawPrivate: Buffer, rawPublic: Buffer): Buffer {
  const shared = diffieHellman({ privateKey: privateKey(rawPrivate), publicKey: publicKey(rawPublic) });
  if (shared.every((byte) => byte === 0)) throw new Error('key agreement gave zeros');
  return shared;
}

const sha256 = (...parts: Buffer[]) => createHash('sha256').update(Buffer.concat(parts)).digest();
const hmac = (key: Buffer, ...parts: Buffer[]) => createHmac('sha256', key).update(Buffer.concat(parts)).digest();

function hkdf(chainingKey: Buffer, input: Buffer, count: 2 | 3): Buffer[] {
  const temporary = hmac(chainingKey, input);
  const one = hmac(temporary, Buffer.of(1));
  const two = hmac(temporary, one, Buffer.of(2));
  return count === 2 ? [one, two] : [one, two, hmac(temporary, two, Buffer.of(3))];
}

function nonce(counter: number): Buffer {
  const bytes = Buffer.alloc(12);
  bytes.writeBigUInt64LE(BigInt(counter), 4);
  return bytes;
}

export function seal(key: Buffer, counter: number, ad: Buffer, plaintext: Buffer): Buffer {
  const cipher = createCipheriv('chacha20-poly1305', key, nonce(counter), { authTagLength: 16 });
  cipher.setAAD(ad, { plaintextLength: plaintext.length });
  return Buffer.concat([cipher.update(plaintext), cipher.final(), cipher.getAuthTag()]);
}

export function open(key: Buffer, counter: number, ad: Buffer, ciphertext: Buffer): Buffer {
  if (ciphertext.length < 16) throw new Error('message shorter than its tag');
  const decipher = createDecipheriv('chacha20-poly1305', key, nonce(counter), { authTagLength: 16 });
  decipher.setAAD(ad, { plaintextLength: ciphertext.length - 16 });
  decipher.setAuthTag(ciphertext.subarray(ciphertext.length - 16));
  return Buffer.concat([decipher.update(ciphertext.subarray(0, ciphertext.length - 16)), decipher.final()]);
}

/** One direction of the finished session. */
export class Direction {
  private counter = 0;
  constructor(private readonly key: Buffer) {}

  encrypt(plaintext: Buffer): Buffer {
    return seal(this.key, this.counter++, EMPTY, plaintext);
  }

  decrypt(ciphertext: Buffer): Buffer {
    const plaintext = open(this.key, this.counter, EMPTY, ciphertext);
    this.counter += 1;
    return plaintext;
  }
}

export interface InitiatorKeys {
  remoteStatic: Buffer;
  psk: Buffer;
  prologue: Buffer;
  /** A fixed ephemeral private key, for published vectors. */
  ephemeral?: Buffer;
}

/** The phone's handshake: writes message 1 (psk, e, es), reads message 2 (e, ee). */
export class Initiator {
  private ck: Buffer;
  private h: Buffer;
  private k: Buffer | null = null;
  private n = 0;
  private readonly ephemeral: Buffer;
  private readonly ephemeralPublic: Buffer;
  handshakeHash: Buffer | null = null;
  send: Direction | null = null;
  recv: Direction | null = null;

  constructor(private readonly keys: InitiatorKeys) {
    this.h = sha256(Buffer.from(PROTOCOL_NAME));
    this.ck = Buffer.from(this.h);
    this.mixHash(keys.prologue);
    this.mixHash(keys.remoteStatic);
    this.ephemeral = keys.ephemeral ?? randomBytes(32);
    this.ephemeralPublic = x25519Public(this.ephemeral);
  }

  writeMessage1(payload: Buffer): Buffer {
    this.mixKeyAndHash(this.keys.psk);
    this.mixHash(this.ephemeralPublic);
    this.mixKey(this.ephemeralPublic);
    this.mixKey(dh(this.ephemeral, this.keys.remoteStatic));
    return Buffer.concat([this.ephemeralPublic, this.encryptAndHash(payload)]);
  }

  readMessage2(message: Buffer): Buffer {
    if (message.length < 48) throw new Error('handshake reply too short');
    const remoteEphemeral = message.subarray(0, 32);
    this.mixHash(remoteEphemeral);
    this.mixKey(remoteEphemeral);
    this.mixKey(dh(this.ephemeral, remoteEphemeral));
    const payload = this.decryptAndHash(message.subarray(32));
    const [first, second] = hkdf(this.ck, EMPTY, 2) as [Buffer, Buffer];
    this.send = new Direction(first);
    this.recv = new Direction(second);
    this.handshakeHash = Buffer.from(this.h);
    return payload;
  }

  private mixHash(data: Buffer): void {
    this.h = sha256(this.h, data);
  }

  private mixKey(input: Buffer): void {
    [this.ck, this.k] = hkdf(this.ck, input, 2) as [Buffer, Buffer];
    this.n = 0;
  }

  private mixKeyAndHash(input: Buffer): void {
    const [ck, hashed, k] = hkdf(this.ck, input, 3) as [Buffer, Buffer, Buffer];
    this.ck = ck;
    this.mixHash(hashed);
    this.k = k;
    this.n = 0;
  }

  private encryptAndHash(plaintext: Buffer): Buffer {
    const ciphertext = seal(this.k as Buffer, this.n++, this.h, plaintext);
    this.mixHash(ciphertext);
    return ciphertext;
  }

  private decryptAndHash(ciphertext: Buffer): Buffer {
    const plaintext = open(this.k as Buffer, this.n++, this.h, ciphertext);
    this.mixHash(ciphertext);
    return plaintext;
  }
}

/** The six digits the phone shows: HKDF-SHA-256 (zero salt, the hash, the label), four bytes. */
export function matchingNumber(handshakeHash: Buffer): string {
  const key = hmac(Buffer.alloc(32), handshakeHash);
  const block = hmac(key, Buffer.from(MATCHING_NUMBER_LABEL), Buffer.of(1));
  return String(block.readUInt32BE(0) % 1_000_000).padStart(6, '0');
}

/** Frames as they arrive on the connection: a 2-byte big-endian length, then the body. */
export class Frames {
  private pending: Buffer = Buffer.alloc(0);

  push(bytes: Buffer): Buffer[] {
    this.pending = this.pending.length ? Buffer.concat([this.pending, bytes]) : bytes;
    const out: Buffer[] = [];
    while (this.pending.length >= 2) {
      const length = this.pending.readUInt16BE(0);
      if (this.pending.length < 2 + length) break;
      out.push(Buffer.from(this.pending.subarray(2, 2 + length)));
      this.pending = this.pending.subarray(2 + length);
    }
    return out;
  }
}

export function frame(body: Buffer): Buffer {
  if (body.length > 65_535) throw new Error('frame too long');
  const head = Buffer.alloc(2);
  head.writeUInt16BE(body.length);
  return Buffer.concat([head, body]);
}
