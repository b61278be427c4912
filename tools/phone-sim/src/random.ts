// A seeded byte stream, so that the same seed always writes the same backup: AES-256-CTR over
// zeros under a key hashed from the seed. Fast enough for hundreds of megabytes of documents.

import { createCipheriv, createHash } from 'node:crypto';

export class SeededRandom {
  private readonly stream: ReturnType<typeof createCipheriv>;

  constructor(seed: number | string) {
    const key = createHash('sha256').update(`phone-sim:${seed}`).digest();
    this.stream = createCipheriv('aes-256-ctr', key, Buffer.alloc(16));
  }

  bytes(count: number): Buffer {
    return this.stream.update(Buffer.alloc(count));
  }

  /** A whole number from 0 up to (not including) the bound. */
  below(bound: number): number {
    return this.bytes(4).readUInt32BE(0) % bound;
  }

  /** A random UUID (version 4 form) in lower case, as the phone makes ids. */
  uuid(): string {
    const b = this.bytes(16);
    b[6] = ((b[6] as number) & 0x0f) | 0x40;
    b[8] = ((b[8] as number) & 0x3f) | 0x80;
    const hex = b.toString('hex');
    return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
  }
}
