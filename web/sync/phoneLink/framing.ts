// Frames on a phone connection: a 2-byte big-endian length, then that many bytes. Every Noise
// message travels in a frame of its own.

export const MAX_FRAME_BODY = 65_535;

export function frame(body: Uint8Array): Uint8Array {
  if (body.length > MAX_FRAME_BODY) throw new Error('Frame too long');
  const out = new Uint8Array(2 + body.length);
  out[0] = body.length >>> 8;
  out[1] = body.length & 0xff;
  out.set(body, 2);
  return out;
}

/** Cuts frames out of bytes as they arrive, in whatever pieces the connection gives them. */
export class FrameReader {
  private pending = new Uint8Array(0);
  private start = 0;

  /** The bodies of every frame the bytes complete, in order; a split frame waits for its rest. */
  push(bytes: Uint8Array): Uint8Array[] {
    this.append(bytes);
    const bodies: Uint8Array[] = [];
    while (this.pending.length - this.start >= 2) {
      const length = ((this.pending[this.start] as number) << 8) | (this.pending[this.start + 1] as number);
      if (this.pending.length - this.start - 2 < length) break;
      bodies.push(this.pending.slice(this.start + 2, this.start + 2 + length));
      this.start += 2 + length;
    }
    return bodies;
  }

  private append(bytes: Uint8Array): void {
    const kept = this.pending.subarray(this.start);
    if (bytes.length === 0) return;
    const joined = new Uint8Array(kept.length + bytes.length);
    joined.set(kept);
    joined.set(bytes, kept.length);
    this.pending = joined;
    this.start = 0;
  }
}
