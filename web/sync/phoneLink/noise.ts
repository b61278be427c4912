// Noise_NKpsk0_25519_ChaChaPoly_SHA256 (Noise Protocol Framework, revision 34) in both roles. The
// initiator knows the responder's static key in advance (from the pairing code); message 1 carries
// psk, e, es and message 2 e, ee. The desktop is always the responder; the initiator serves tests.
import { MATCHING_NUMBER_LABEL } from '../../core/protocol/labels';
import { CipherState, NOISE_MAX_MESSAGE } from './cipherState';
import { TransferError } from './errors';
import { dh, hmac, KEY_BYTES, noisePublicKey, randomKeyBytes, seal, open, sha256, TAG_BYTES, wipe } from './primitives';

export { NOISE_MAX_MESSAGE } from './cipherState';
export const NOISE_PROTOCOL_NAME = 'Noise_NKpsk0_25519_ChaChaPoly_SHA256';

/** The shortest handshake message: an ephemeral key and the tag of an empty payload. */
const MIN_MESSAGE = KEY_BYTES + TAG_BYTES;
const EMPTY = new Uint8Array(0);
const encoder = new TextEncoder();

export type NoiseRole = 'initiator' | 'responder';
export type HandshakeStep = 'write1' | 'read2' | 'read1' | 'write2' | 'done' | 'failed';

export interface NoiseSplit {
  send: CipherState;
  recv: CipherState;
  handshakeHash: Uint8Array;
}

function concat(...parts: Uint8Array[]): Uint8Array {
  const out = new Uint8Array(parts.reduce((sum, part) => sum + part.length, 0));
  let at = 0;
  for (const part of parts) {
    out.set(part, at);
    at += part.length;
  }
  return out;
}

// The framework's HKDF: two or three outputs from the chaining key and an input.
async function hkdf(chainingKey: Uint8Array, input: Uint8Array, outputs: 2 | 3): Promise<Uint8Array[]> {
  const temporary = await hmac(chainingKey, input);
  try {
    const first = await hmac(temporary, Uint8Array.of(1));
    const second = await hmac(temporary, concat(first, Uint8Array.of(2)));
    if (outputs === 2) return [first, second];
    return [first, second, await hmac(temporary, concat(second, Uint8Array.of(3)))];
  } finally {
    wipe(temporary);
  }
}

function copyKey(key: Uint8Array | undefined, what: 'code' | 'length'): Uint8Array {
  if (!key || key.length !== KEY_BYTES) {
    throw new TransferError('handshake', what === 'code' ? 'Bad code keys' : 'Bad key length');
  }
  // A plain copy, even of a Buffer (whose slice is a view).
  return new Uint8Array(key);
}

export class NoiseHandshake {
  readonly role: NoiseRole;
  private stepNow: HandshakeStep;
  private busy = false;
  // The symmetric state.
  private chainingKey: Uint8Array = new Uint8Array(KEY_BYTES);
  private hash: Uint8Array = new Uint8Array(KEY_BYTES);
  private key: Uint8Array | null = null;
  private nonce = 0;
  private readonly ephemeralPrivate: Uint8Array;
  private readonly ephemeralPublic: Uint8Array;
  private readonly staticPrivate: Uint8Array | null;
  private readonly remoteStatic: Uint8Array | null;
  private readonly psk: Uint8Array;
  private remoteEphemeral: Uint8Array | null = null;
  private result: NoiseSplit | null = null;

  /** Use `createInitiator` or `createResponder`. */
  constructor(
    role: NoiseRole,
    keys: { staticPrivate: Uint8Array | null; remoteStatic: Uint8Array | null; psk: Uint8Array; ephemeralPrivate: Uint8Array },
  ) {
    this.role = role;
    this.stepNow = role === 'initiator' ? 'write1' : 'read1';
    this.staticPrivate = keys.staticPrivate;
    this.remoteStatic = keys.remoteStatic;
    this.psk = keys.psk;
    this.ephemeralPrivate = keys.ephemeralPrivate;
    this.ephemeralPublic = noisePublicKey(keys.ephemeralPrivate);
  }

  get step(): HandshakeStep {
    return this.stepNow;
  }

  /** Starts the symmetric state: name, prologue, then the responder's static key. */
  async start(prologue: Uint8Array, responderStatic: Uint8Array): Promise<void> {
    // The name is 36 bytes, longer than the hash, so it is hashed.
    this.hash = await sha256(encoder.encode(NOISE_PROTOCOL_NAME));
    this.chainingKey = this.hash.slice();
    await this.mixHash(prologue);
    await this.mixHash(responderStatic);
  }

  async writeMessage(payload: Uint8Array = EMPTY): Promise<Uint8Array> {
    const wanted = this.role === 'initiator' ? 'write1' : 'write2';
    return this.run(wanted, async () => {
      if (payload.length + MIN_MESSAGE > NOISE_MAX_MESSAGE) throw new TransferError('protocol', 'Message too long');
      if (this.role === 'initiator') {
        await this.mixKeyAndHash(this.psk);
        await this.mixEphemeral(this.ephemeralPublic);
        await this.mixKey(await dh(this.ephemeralPrivate, this.remoteStatic as Uint8Array));
        const message = concat(this.ephemeralPublic, await this.encryptAndHash(payload));
        this.stepNow = 'read2';
        return message;
      }
      await this.mixEphemeral(this.ephemeralPublic);
      await this.mixKey(await dh(this.ephemeralPrivate, this.remoteEphemeral as Uint8Array));
      const message = concat(this.ephemeralPublic, await this.encryptAndHash(payload));
      await this.finish();
      return message;
    });
  }

  async readMessage(message: Uint8Array): Promise<Uint8Array> {
    if (message.length < MIN_MESSAGE || message.length > NOISE_MAX_MESSAGE) {
      if (this.stepNow !== 'done') this.fail();
      throw new TransferError('handshake', 'Handshake message has the wrong length');
    }
    const wanted = this.role === 'initiator' ? 'read2' : 'read1';
    return this.run(wanted, async () => {
      const remoteEphemeral = new Uint8Array(message.subarray(0, KEY_BYTES));
      const ciphertext = message.subarray(KEY_BYTES);
      if (this.role === 'responder') {
        await this.mixKeyAndHash(this.psk);
        this.remoteEphemeral = remoteEphemeral;
        await this.mixEphemeral(remoteEphemeral);
        await this.mixKey(await dh(this.staticPrivate as Uint8Array, remoteEphemeral));
        const payload = await this.decryptAndHash(ciphertext);
        this.stepNow = 'write2';
        return payload;
      }
      this.remoteEphemeral = remoteEphemeral;
      await this.mixEphemeral(remoteEphemeral);
      await this.mixKey(await dh(this.ephemeralPrivate, remoteEphemeral));
      const payload = await this.decryptAndHash(ciphertext);
      await this.finish();
      return payload;
    });
  }

  /** The two transport directions and the handshake hash, once the handshake is done. */
  split(): NoiseSplit {
    if (this.stepNow !== 'done' || !this.result) throw new TransferError('protocol', 'Handshake not finished');
    return { ...this.result, handshakeHash: this.result.handshakeHash.slice() };
  }

  /** An unfinished handshake wipes its secrets and fails; a finished or failed one stays as it is. */
  dispose(): void {
    if (this.stepNow === 'done' || this.stepNow === 'failed') return;
    this.fail();
  }

  // Every step checks its turn first and leaves the handshake as it was when it is not; any failure
  // inside a step ends the handshake. A step started while another is still running is out of turn.
  private async run<T>(wanted: HandshakeStep, body: () => Promise<T>): Promise<T> {
    if (this.stepNow !== wanted || this.busy) {
      throw new TransferError('protocol', `Handshake step out of order (${this.stepNow}, wanted ${wanted})`);
    }
    this.busy = true;
    try {
      return await body();
    } catch (error) {
      this.fail();
      throw error instanceof TransferError ? error : new TransferError('handshake', 'Handshake failed', error);
    } finally {
      this.busy = false;
    }
  }

  private async finish(): Promise<void> {
    const [first, second] = (await hkdf(this.chainingKey, EMPTY, 2)) as [Uint8Array, Uint8Array];
    const one = new CipherState(first);
    const two = new CipherState(second);
    wipe(first);
    wipe(second);
    this.result =
      this.role === 'initiator'
        ? { send: one, recv: two, handshakeHash: this.hash.slice() }
        : { send: two, recv: one, handshakeHash: this.hash.slice() };
    this.wipeSecrets();
    this.stepNow = 'done';
  }

  private fail(): void {
    this.wipeSecrets();
    this.stepNow = 'failed';
  }

  private wipeSecrets(): void {
    wipe(this.chainingKey);
    wipe(this.key);
    this.key = null;
    wipe(this.ephemeralPrivate);
    wipe(this.staticPrivate);
    wipe(this.psk);
  }

  private async mixHash(data: Uint8Array): Promise<void> {
    this.hash = await sha256(concat(this.hash, data));
  }

  private async mixKey(input: Uint8Array): Promise<void> {
    const [chainingKey, key] = (await hkdf(this.chainingKey, input, 2)) as [Uint8Array, Uint8Array];
    wipe(input);
    this.replaceKeys(chainingKey, key);
  }

  private async mixKeyAndHash(input: Uint8Array): Promise<void> {
    const [chainingKey, hashed, key] = (await hkdf(this.chainingKey, input, 3)) as [Uint8Array, Uint8Array, Uint8Array];
    await this.mixHash(hashed);
    this.replaceKeys(chainingKey, key);
  }

  // The pattern has a pre-shared key, so an ephemeral key also goes through MixKey.
  private async mixEphemeral(publicKey: Uint8Array): Promise<void> {
    await this.mixHash(publicKey);
    await this.mixKey(publicKey.slice());
  }

  private replaceKeys(chainingKey: Uint8Array, key: Uint8Array): void {
    wipe(this.chainingKey);
    wipe(this.key);
    this.chainingKey = chainingKey;
    this.key = key;
    this.nonce = 0;
  }

  private async encryptAndHash(plaintext: Uint8Array): Promise<Uint8Array> {
    if (!this.key) throw new TransferError('protocol', 'No key yet');
    const ciphertext = seal(this.key, this.nonce, this.hash, plaintext);
    this.nonce += 1;
    await this.mixHash(ciphertext);
    return ciphertext;
  }

  private async decryptAndHash(ciphertext: Uint8Array): Promise<Uint8Array> {
    if (!this.key) throw new TransferError('protocol', 'No key yet');
    const plaintext = open(this.key, this.nonce, this.hash, ciphertext);
    this.nonce += 1;
    await this.mixHash(ciphertext);
    return plaintext;
  }
}

export interface ResponderOptions {
  staticPrivateKey: Uint8Array;
  psk: Uint8Array;
  prologue: Uint8Array;
  /** Fixed for published test vectors; a session never gives one. */
  ephemeralPrivateKey?: Uint8Array;
}

export interface InitiatorOptions {
  remoteStatic: Uint8Array;
  psk: Uint8Array;
  prologue: Uint8Array;
  ephemeralPrivateKey?: Uint8Array;
}

export async function createResponder(options: ResponderOptions): Promise<NoiseHandshake> {
  const psk = copyKey(options.psk, 'code');
  const staticPrivate = copyKey(options.staticPrivateKey, 'length');
  const ephemeralPrivate = options.ephemeralPrivateKey ? copyKey(options.ephemeralPrivateKey, 'length') : randomKeyBytes();
  const handshake = new NoiseHandshake('responder', { staticPrivate, remoteStatic: null, psk, ephemeralPrivate });
  await handshake.start(options.prologue, noisePublicKey(staticPrivate));
  return handshake;
}

export async function createInitiator(options: InitiatorOptions): Promise<NoiseHandshake> {
  const psk = copyKey(options.psk, 'code');
  const remoteStatic = copyKey(options.remoteStatic, 'code');
  const ephemeralPrivate = options.ephemeralPrivateKey ? copyKey(options.ephemeralPrivateKey, 'length') : randomKeyBytes();
  const handshake = new NoiseHandshake('initiator', { staticPrivate: null, remoteStatic, psk, ephemeralPrivate });
  await handshake.start(options.prologue, remoteStatic);
  return handshake;
}

/**
 * The six digits both screens show for a finished handshake: the first four bytes of HKDF-SHA-256
 * with a zero salt, the handshake hash as input and the matching-number label as info.
 */
export async function matchingNumber(handshakeHash: Uint8Array): Promise<string> {
  const key = await hmac(new Uint8Array(KEY_BYTES), handshakeHash);
  const block = await hmac(key, concat(encoder.encode(MATCHING_NUMBER_LABEL), Uint8Array.of(1)));
  const number = new DataView(block.buffer, block.byteOffset, 4).getUint32(0) % 1_000_000;
  wipe(key);
  wipe(block);
  return String(number).padStart(6, '0');
}
