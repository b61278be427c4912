// Lines of a file read in pieces of 65,536 bytes. A line's length is checked while it is gathered,
// so a file without line feeds is refused before much of it is held.
//
// Each round trip to the host costs far more than the bytes it carries, so the pieces are cut from
// blocks of 1 MiB, and the next block is on its way while the current one is being read. A line
// that outgrows a block (a header of many megabytes) is read on in the largest blocks the host
// gives. A block is given back once every line that lay in it has been read (see releaseBuffer).

import { utf8Text } from '../crypto/encoding';
import type { ByteReader } from '../files/fileLayer';
import { LARGEST_READ_BYTES, READ_PIECE_BYTES } from '../host/fileBridge';
import { releaseBuffer } from '../files/releaseBuffer';
import { damaged } from './errors';

export const LINE_READ_BYTES = 65_536;
export const LINE_BLOCK_BYTES = READ_PIECE_BYTES;
export const LONG_LINE_BLOCK_BYTES = LARGEST_READ_BYTES;

const LINE_FEED = 0x0a;
const CARRIAGE_RETURN = 0x0d;
const EMPTY = new Uint8Array(0);

export class LineReader {
  private pending: Uint8Array = EMPTY;
  private block: Uint8Array = EMPTY;
  // Blocks whose every piece has been taken; the line given out last may still lie in them.
  private spent: Uint8Array[] = [];
  // A line whose parts lie in different blocks is gathered here; it grows to the longest such line.
  private gathered: Uint8Array = EMPTY;
  private ahead: Promise<Uint8Array> | null = null;
  private ended = false;
  private consumed = 0;

  constructor(private readonly reader: ByteReader) {}

  /** How many bytes of the reader the lines given out so far take up, their line feeds included. */
  get offset(): number {
    return this.consumed;
  }

  /**
   * The next line without its line feed (and one carriage return before it), or null after the
   * last. Only runs of read bytes without a line feed count against the limit.
   */
  async next(limit: number): Promise<string | null> {
    const line = await this.nextBytes(limit);
    if (line === null) return null;
    const text = utf8Text(line);
    // A header can run to many megabytes; the frames after it need far less.
    if (this.gathered.length > LINE_BLOCK_BYTES) {
      releaseBuffer(this.gathered.buffer);
      this.gathered = EMPTY;
    }
    return text;
  }

  /**
   * As `next`, but the line's bytes as they stand in the file. They can be read until the next
   * call or `close`, and not after: the memory under them is given back then.
   */
  async nextBytes(limit: number): Promise<Uint8Array | null> {
    this.releaseSpent();
    const parts: Uint8Array[] = [];
    let counted = 0;
    for (;;) {
      const end = this.pending.indexOf(LINE_FEED);
      if (end >= 0) {
        parts.push(this.pending.subarray(0, end));
        this.pending = this.pending.subarray(end + 1);
        this.consumed += end + 1;
        return withoutReturn(this.joined(parts));
      }
      if (this.pending.length > 0) {
        parts.push(this.pending);
        counted += this.pending.length;
        this.consumed += this.pending.length;
        this.pending = EMPTY;
        if (counted > limit) throw damaged();
      }
      if (this.ended) return parts.length > 0 ? withoutReturn(this.joined(parts)) : null;
      const piece = await this.nextPiece(counted >= LINE_BLOCK_BYTES ? LONG_LINE_BLOCK_BYTES : LINE_BLOCK_BYTES);
      if (piece.length === 0) this.ended = true;
      else this.pending = piece;
    }
  }

  close(): void {
    // A block read ahead that is no longer wanted may still fail; nobody waits for it.
    this.ahead?.catch(() => {});
    this.ahead = null;
    this.releaseSpent();
    if (this.block !== EMPTY) releaseBuffer(this.block.buffer);
    this.block = EMPTY;
    this.pending = EMPTY;
    if (this.gathered !== EMPTY) releaseBuffer(this.gathered.buffer);
    this.gathered = EMPTY;
    this.reader.close();
  }

  // One array of the parts; parts that lie side by side in one block are taken as they are.
  private joined(parts: Uint8Array[]): Uint8Array {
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
    const length = parts.reduce((sum, part) => sum + part.length, 0);
    if (this.gathered.length < length) {
      // The line gathered before is no longer read: it was given out before this call.
      if (this.gathered !== EMPTY) releaseBuffer(this.gathered.buffer);
      this.gathered = new Uint8Array(Math.ceil(length / LINE_READ_BYTES) * LINE_READ_BYTES);
    }
    const whole = this.gathered.subarray(0, length);
    let at = 0;
    for (const part of parts) {
      whole.set(part, at);
      at += part.length;
    }
    return whole;
  }

  private releaseSpent(): void {
    for (const block of this.spent) releaseBuffer(block.buffer);
    this.spent = [];
  }

  // `blockBytes`: the size of the next block asked for.
  private async nextPiece(blockBytes: number): Promise<Uint8Array> {
    if (this.block.length === 0) {
      if (this.block !== EMPTY) this.spent.push(this.block);
      this.block = await (this.ahead ?? this.reader.read(blockBytes));
      // One read at a time: a reader moves on only once its read has answered.
      this.ahead = this.block.length > 0 ? this.reader.read(blockBytes) : null;
    }
    const piece = this.block.subarray(0, LINE_READ_BYTES);
    this.block = this.block.subarray(piece.length);
    return piece;
  }
}

function withoutReturn(line: Uint8Array): Uint8Array {
  return line.length > 0 && line[line.length - 1] === CARRIAGE_RETURN ? line.subarray(0, line.length - 1) : line;
}
