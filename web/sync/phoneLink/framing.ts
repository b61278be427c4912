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

/**
 * Cuts frames out of bytes as they arrive, in whatever pieces the connection gives them. A frame
 * that lies whole inside one piece comes out as a view of that piece, not a copy: the caller must
 * not change bytes it has pushed.
 */
export class FrameReader {
  // The start of a frame that the last piece cut off: its length bytes, then as much body as came.
  private partial: Uint8Array | null = null;
  private partialSize = 0;

  /** The bodies of every frame the bytes complete, in order; a split frame waits for its rest. */
  push(bytes: Uint8Array): Uint8Array[] {
    const bodies: Uint8Array[] = [];
    let at = 0;
    if (this.partial) {
      at = this.completePartial(bytes, bodies);
      if (this.partial) return bodies;
    }
    while (bytes.length - at >= 2) {
      const length = ((bytes[at] as number) << 8) | (bytes[at + 1] as number);
      if (bytes.length - at - 2 < length) break;
      bodies.push(bytes.subarray(at + 2, at + 2 + length));
      at += 2 + length;
    }
    if (at < bytes.length) this.keep(bytes.subarray(at));
    return bodies;
  }

  // Fills the cut-off frame from the front of bytes; how many bytes it took.
  private completePartial(bytes: Uint8Array, bodies: Uint8Array[]): number {
    let taken = 0;
    if (this.partialSize < 2) {
      taken = Math.min(2 - this.partialSize, bytes.length);
      this.append(bytes.subarray(0, taken));
      if (this.partialSize < 2) return taken;
    }
    const partial = this.partial as Uint8Array;
    const total = 2 + (((partial[0] as number) << 8) | (partial[1] as number));
    const more = Math.min(total - this.partialSize, bytes.length - taken);
    this.append(bytes.subarray(taken, taken + more));
    taken += more;
    if (this.partialSize === total) {
      bodies.push((this.partial as Uint8Array).subarray(2, total));
      this.partial = null;
      this.partialSize = 0;
    }
    return taken;
  }

  private keep(rest: Uint8Array): void {
    this.partial = null;
    this.partialSize = 0;
    this.append(rest);
  }

  // Room for the whole frame once its length is known, so its body is copied only once.
  private append(bytes: Uint8Array): void {
    if (bytes.length === 0) return;
    const known = this.partialSize >= 2 || this.partialSize + bytes.length >= 2;
    let need = this.partialSize + bytes.length;
    if (known) {
      const first = this.partialSize >= 1 ? (this.partial as Uint8Array)[0] : bytes[0];
      const second = this.partialSize >= 2 ? (this.partial as Uint8Array)[1] : bytes[1 - this.partialSize];
      need = Math.max(need, 2 + (((first as number) << 8) | (second as number)));
    }
    if (!this.partial || this.partial.length < need) {
      const grown = new Uint8Array(Math.max(need, 2));
      if (this.partial) grown.set(this.partial.subarray(0, this.partialSize));
      this.partial = grown;
    }
    this.partial.set(bytes, this.partialSize);
    this.partialSize += bytes.length;
  }
}
