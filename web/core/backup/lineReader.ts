// Lines of a file read in pieces of 65,536 bytes. A line's length is checked while it is gathered,
// so a file without line feeds is refused before much of it is held.

import { utf8Text } from '../crypto/encoding';
import type { ByteReader } from '../files/fileLayer';
import { damaged } from './errors';

export const LINE_READ_BYTES = 65_536;

const LINE_FEED = 0x0a;
const EMPTY = new Uint8Array(0);

function joined(parts: Uint8Array[]): Uint8Array {
  if (parts.length === 1) return parts[0] as Uint8Array;
  const whole = new Uint8Array(parts.reduce((sum, part) => sum + part.length, 0));
  let at = 0;
  for (const part of parts) {
    whole.set(part, at);
    at += part.length;
  }
  return whole;
}

function decode(parts: Uint8Array[]): string {
  const text = utf8Text(joined(parts));
  return text.endsWith('\r') ? text.slice(0, -1) : text;
}

export class LineReader {
  private pending: Uint8Array = EMPTY;
  private ended = false;

  constructor(private readonly reader: ByteReader) {}

  /**
   * The next line without its line feed (and one carriage return before it), or null after the
   * last. Only runs of read bytes without a line feed count against the limit.
   */
  async next(limit: number): Promise<string | null> {
    const parts: Uint8Array[] = [];
    let counted = 0;
    for (;;) {
      const end = this.pending.indexOf(LINE_FEED);
      if (end >= 0) {
        parts.push(this.pending.subarray(0, end));
        this.pending = this.pending.subarray(end + 1);
        return decode(parts);
      }
      if (this.pending.length > 0) {
        parts.push(this.pending);
        counted += this.pending.length;
        this.pending = EMPTY;
        if (counted > limit) throw damaged();
      }
      if (this.ended) return parts.length > 0 ? decode(parts) : null;
      const piece = await this.reader.read(LINE_READ_BYTES);
      if (piece.length === 0) this.ended = true;
      else this.pending = piece;
    }
  }

  close(): void {
    this.reader.close();
  }
}
