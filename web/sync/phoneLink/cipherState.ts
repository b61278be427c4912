// One direction of a finished Noise session: ChaCha20-Poly1305 under one key with a counting nonce.
import { TransferError } from './errors';
import { open, seal, TAG_BYTES, wipe } from './primitives';

export const NOISE_MAX_MESSAGE = 65_535;

const EMPTY = new Uint8Array(0);

export class CipherState {
  private secret: Uint8Array | null;
  /** The nonce counter: how many messages this direction has carried. */
  n = 0;

  /** Takes a copy of the key; the caller may wipe its own. */
  constructor(key: Uint8Array) {
    this.secret = new Uint8Array(key);
  }

  /** The key, or null once disposed. */
  get key(): Uint8Array | null {
    return this.secret;
  }

  encrypt(plaintext: Uint8Array, associatedData: Uint8Array = EMPTY): Uint8Array {
    const key = this.live();
    if (plaintext.length + TAG_BYTES > NOISE_MAX_MESSAGE) throw new TransferError('protocol', 'Message too long');
    const sealed = seal(key, this.n, associatedData, plaintext);
    this.n += 1;
    return sealed;
  }

  /** A message that fails leaves the counter where it was. */
  decrypt(ciphertext: Uint8Array, associatedData: Uint8Array = EMPTY): Uint8Array {
    const key = this.live();
    if (ciphertext.length > NOISE_MAX_MESSAGE) throw new TransferError('protocol', 'Message too long');
    let plaintext: Uint8Array;
    try {
      plaintext = open(key, this.n, associatedData, ciphertext);
    } catch (error) {
      throw new TransferError('protocol', 'A message from the other phone failed authentication', error);
    }
    this.n += 1;
    return plaintext;
  }

  dispose(): void {
    wipe(this.secret);
    this.secret = null;
  }

  private live(): Uint8Array {
    if (!this.secret) throw new TransferError('protocol', 'Tunnel closed');
    return this.secret;
  }
}
