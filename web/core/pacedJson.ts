// Large JSON texts (a sync journal that holds a whole vault, every row of a table from the host)
// taken in pieces, between which the page's thread is handed back. The value is always the one
// JSON.parse gives the whole text: an array is parsed a run of its elements at a time, and a text
// that is no array, or that its pieces do not show to be a valid one, is parsed whole, which then
// gives the same value or fails the same way.

import { handBack, sliceIsUp } from './pacing';

/** Texts up to this length are parsed whole: a piece of about this size takes a few milliseconds. */
export const PIECE_SIZE = 256 * 1024;
// Characters (or bytes) scanned between looks at the clock.
const SCAN_STEP = 64 * 1024;

const QUOTE = 0x22;
const BACKSLASH = 0x5c;
const COMMA = 0x2c;
const OPEN_ARRAY = 0x5b;
const CLOSE_ARRAY = 0x5d;
const OPEN_OBJECT = 0x7b;
const CLOSE_OBJECT = 0x7d;

const isJsonSpace = (c: number | undefined) => c === 0x20 || c === 0x09 || c === 0x0a || c === 0x0d;

/** A text or its UTF-8 bytes, as the scan below reads them: the brackets, quotes and commas of JSON are ASCII either way. */
interface Units {
  length: number;
  at(index: number): number | undefined;
  /** The next quote at or after `from`, or -1. */
  quote(from: number): number;
}

const textUnits = (text: string): Units => ({ length: text.length, at: (i) => text.charCodeAt(i), quote: (from) => text.indexOf('"', from) });
const byteUnits = (bytes: Uint8Array): Units => ({ length: bytes.length, at: (i) => bytes[i], quote: (from) => bytes.indexOf(QUOTE, from) });

// The end of the string whose opening quote is at `open`: the next quote not escaped by an odd
// run of backslashes; -1 when there is none.
function stringEnd(units: Units, open: number): number {
  let at = open;
  for (;;) {
    at = units.quote(at + 1);
    if (at < 0) return -1;
    let slashes = 0;
    while (units.at(at - 1 - slashes) === BACKSLASH) slashes++;
    if (slashes % 2 === 0) return at;
  }
}

/**
 * Where the elements of a top-level array lie: the index of its "[", of each comma between its
 * elements and of its "]". Null for a text that is not one array (with white space around it) as
 * far as brackets, quotes and commas tell; the pieces' own parse checks the rest.
 */
async function arrayCommas(units: Units, start: number): Promise<number[] | null> {
  let at = start;
  while (at < units.length && isJsonSpace(units.at(at))) at++;
  if (units.at(at) !== OPEN_ARRAY) return null;
  const marks = [at];
  let depth = 1;
  let nextLook = at + SCAN_STEP;
  for (at += 1; at < units.length; at++) {
    if (at >= nextLook) {
      nextLook = at + SCAN_STEP;
      if (sliceIsUp()) await handBack();
    }
    const c = units.at(at);
    if (c === QUOTE) {
      at = stringEnd(units, at);
      if (at < 0) return null;
    } else if (c === COMMA) {
      if (depth === 1) marks.push(at);
    } else if (c === OPEN_ARRAY || c === OPEN_OBJECT) {
      depth++;
    } else if (c === CLOSE_ARRAY || c === CLOSE_OBJECT) {
      depth--;
      if (depth === 0) {
        if (c !== CLOSE_ARRAY) return null;
        marks.push(at);
        for (at += 1; at < units.length; at++) if (!isJsonSpace(units.at(at))) return null;
        return marks;
      }
    }
  }
  return null;
}

// The array's elements, a run of them at a time; null where a run does not parse to as many
// elements as it was cut into. `text` gives the text between two marks.
async function parsePieces(marks: readonly number[], text: (from: number, to: number) => string): Promise<unknown[] | null> {
  const elements: unknown[] = [];
  let first = 0;
  while (first < marks.length - 1) {
    let last = first + 1;
    while (last < marks.length - 1 && (marks[last] as number) - (marks[first] as number) < PIECE_SIZE) last++;
    let piece: unknown;
    try {
      piece = JSON.parse(`[${text((marks[first] as number) + 1, marks[last] as number)}]`);
    } catch {
      return null;
    }
    if (!Array.isArray(piece) || piece.length !== last - first) return null;
    for (const element of piece) elements.push(element);
    first = last;
    if (sliceIsUp()) await handBack();
  }
  return elements;
}

/** `JSON.parse(text)`, in pieces where the text is a large array. */
export async function parseJsonPaced(text: string): Promise<unknown> {
  if (text.length <= PIECE_SIZE) return JSON.parse(text);
  const marks = await arrayCommas(textUnits(text), 0);
  const elements = marks ? await parsePieces(marks, (from, to) => text.slice(from, to)) : null;
  if (elements) return elements;
  if (sliceIsUp()) await handBack();
  return JSON.parse(text);
}

const UTF8_BOM = [0xef, 0xbb, 0xbf];

/**
 * `JSON.parse` of the bytes decoded as UTF-8 by a TextDecoder (a bad sequence becomes U+FFFD, a
 * byte order mark at the start is dropped), in pieces where they hold a large array. Pieces are
 * cut at commas, which no sequence spans, and decoded keeping a byte order mark, which the whole
 * text keeps too anywhere but at its start.
 */
export async function parseJsonBytesPaced(bytes: Uint8Array): Promise<unknown> {
  if (bytes.length <= PIECE_SIZE) return JSON.parse(new TextDecoder('utf-8').decode(bytes));
  const start = UTF8_BOM.every((byte, i) => bytes[i] === byte) ? UTF8_BOM.length : 0;
  const marks = await arrayCommas(byteUnits(bytes), start);
  const decoder = new TextDecoder('utf-8', { ignoreBOM: true });
  const elements = marks ? await parsePieces(marks, (from, to) => decoder.decode(bytes.subarray(from, to))) : null;
  if (elements) return elements;
  if (sliceIsUp()) await handBack();
  return JSON.parse(new TextDecoder('utf-8').decode(bytes));
}
