// Lines of a file read in pieces of 65,536 bytes. A line's length is checked while it is gathered,
// so a file without line feeds is refused before much of it is held.
//
// Each round trip to the host costs far more than the bytes it carries, so the pieces are cut from
// blocks of 1 MiB, and the next block is on its way while the current one is being read.

import { utf8Text } from '../crypto/encoding';
import type { ByteReader } from '../files/fileLayer';
import { READ_PIECE_BYTES } from '../host/fileBridge';
import { damaged } from './errors';

export const LINE_READ_BYTES = 65_536;
export const LINE_BLOCK_BYTES = READ_PIECE_BYTES;

const LINE_FEED = 0x0a;
const CARRIAGE_RETURN = 0x0d;
const EMPTY = new Uint8Array(0);

// One array of the parts; pieces that lie side by side in one block are taken as they are.
function joined(parts: Uint8Array[]): Uint8Array {
  if (parts.length === 1) return parts[0] as Uint8Array;
  const first = parts[0] as Uint8Array;
  let end = first.byteOffset + first.length;
  let adjacent = true;
  for (let i = 1; i < parts.length && adjacent; i++) {
    const part = parts[i] as Uint8Array;
    adjacent = part.buffer === first.buffer && part.byteOffset === end;
    end += part.length;
  }
  if (adjacent) return new Uint8Array(first.buffer, first.byteOffset, end - first.byteOffset);
  const whole = new Uint8Array(parts.reduce((sum, part) => sum + part.length, 0));
  let at = 0;
  for (const part of parts) {
    whole.set(part, at);
    at += part.length;
  }
  return whole;
}

export class LineReader {
  private pending: Uint8Array = EMPTY;
  private block: Uint8Array = EMPTY;
  private ahead: Promise<Uint8Array> | null = null;
  private ended = false;

  constructor(private readonly reader: ByteReader) {}

  /**
   * The next line without its line feed (and one carriage return before it), or null after the
   * last. Only runs of read bytes without a line feed count against the limit.
   */
  async next(limit: number): Promise<string | null> {
    const line = await this.nextBytes(limit);
    return line === null ? null : utf8Text(line);
  }

  /** As `next`, but the line's bytes as they stand in the file. */
  async nextBytes(limit: number): Promise<Uint8Array | null> {
    const parts: Uint8Array[] = [];
    let counted = 0;
    for (;;) {
      const end = this.pending.indexOf(LINE_FEED);
      if (end >= 0) {
        parts.push(this.pending.subarray(0, end));
        this.pending = this.pending.subarray(end + 1);
        return withoutReturn(joined(parts));
      }
      if (this.pending.length > 0) {
        parts.push(this.pending);
        counted += this.pending.length;
        this.pending = EMPTY;
        if (counted > limit) throw damaged();
      }
      if (this.ended) return parts.length > 0 ? withoutReturn(joined(parts)) : null;
      const piece = await this.nextPiece();
      if (piece.length === 0) this.ended = true;
      else this.pending = piece;
    }
  }

  close(): void {
    // A block read ahead that is no longer wanted may still fail; nobody waits for it.
    this.ahead?.catch(() => {});
    this.ahead = null;
    this.reader.close();
  }

  private async nextPiece(): Promise<Uint8Array> {
    if (this.block.length === 0) {
      this.block = await (this.ahead ?? this.reader.read(LINE_BLOCK_BYTES));
      // One read at a time: a reader moves on only once its read has answered.
      this.ahead = this.block.length > 0 ? this.reader.read(LINE_BLOCK_BYTES) : null;
    }
    const piece = this.block.subarray(0, LINE_READ_BYTES);
    this.block = this.block.subarray(piece.length);
    return piece;
  }
}

function withoutReturn(line: Uint8Array): Uint8Array {
  return line.length > 0 && line[line.length - 1] === CARRIAGE_RETURN ? line.subarray(0, line.length - 1) : line;
}
