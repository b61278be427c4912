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
  /** The "}" of the first "},{" that begins at or after `from` and before `to`, or -1. */
  cut(from: number, to: number): number;
}

const textUnits = (text: string): Units => ({
  length: text.length,
  at: (i) => text.charCodeAt(i),
  quote: (from) => text.indexOf('"', from),
  cut: (from, to) => {
    const at = text.indexOf('},{', from);
    return at < to ? at : -1;
  },
});

const byteUnits = (bytes: Uint8Array): Units => ({
  length: bytes.length,
  at: (i) => bytes[i],
  quote: (from) => bytes.indexOf(QUOTE, from),
  cut: (from, to) => {
    const window = bytes.subarray(0, Math.min(to, bytes.length));
    for (let at = window.indexOf(CLOSE_OBJECT, from); at >= 0; at = window.indexOf(CLOSE_OBJECT, at + 1)) {
      if (bytes[at + 1] === COMMA && bytes[at + 2] === OPEN_OBJECT) return at;
    }
    return -1;
  },
});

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
 * Where the elements of a top-level array lie from `open` on (its "[", or a comma between two of
 * its elements): that index, the index of each comma between the elements after it and of the
 * array's "]". Null for a text that is not one array (with white space after it) as far as
 * brackets, quotes and commas tell; the pieces' own parse checks the rest.
 */
async function arrayCommas(units: Units, open: number): Promise<number[] | null> {
  let at = open;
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

/** The text between two places of the whole (one after a mark, one at a mark), between brackets. */
type Bracketed = (from: number, to: number) => string;

// The array's elements, a run of them at a time; null where a run does not parse to as many
// elements as it was cut into.
async function parsePieces(marks: readonly number[], bracketed: Bracketed): Promise<unknown[] | null> {
  const elements: unknown[] = [];
  let first = 0;
  while (first < marks.length - 1) {
    let last = first + 1;
    while (last < marks.length - 1 && (marks[last] as number) - (marks[first] as number) < PIECE_SIZE) last++;
    let piece: unknown;
    try {
      piece = JSON.parse(bracketed((marks[first] as number) + 1, marks[last] as number));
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

// The array's elements where the text is one array (white space around it), a piece at a time,
// or null. Pieces are cut first where one element ends and the next begins, "},{", found at once:
// a piece from the array's start or from a cut before it that parses ends at such a place, since a
// cut inside a string or deeper in the array leaves the piece's string or brackets open. Where
// there is no such cut, or a piece does not parse, the rest is cut at the commas a scan finds.
async function arrayElements(units: Units, start: number, bracketed: Bracketed): Promise<unknown[] | null> {
  let open = start;
  while (open < units.length && isJsonSpace(units.at(open))) open++;
  let close = units.length - 1;
  while (close > open && isJsonSpace(units.at(close))) close--;
  if (units.at(open) !== OPEN_ARRAY || units.at(close) !== CLOSE_ARRAY) return null;
  const elements: unknown[] = [];
  // The "[" or the comma after which the elements not taken yet begin.
  let from = open;
  while (close - from > PIECE_SIZE) {
    const cut = units.cut(from + PIECE_SIZE, from + 2 * PIECE_SIZE);
    if (cut < 0) break;
    let piece: unknown;
    try {
      piece = JSON.parse(bracketed(from + 1, cut + 1));
    } catch {
      break;
    }
    for (const element of piece as unknown[]) elements.push(element);
    from = cut + 1;
    if (sliceIsUp()) await handBack();
  }
  const marks = await arrayCommas(units, from);
  const rest = marks ? await parsePieces(marks, bracketed) : null;
  if (!rest) return null;
  for (const element of rest) elements.push(element);
  return elements;
}

/** `JSON.parse(text)`, in pieces where the text is a large array. */
export async function parseJsonPaced(text: string): Promise<unknown> {
  if (text.length <= PIECE_SIZE) return JSON.parse(text);
  const elements = await arrayElements(textUnits(text), 0, (from, to) => `[${text.slice(from, to)}]`);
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
  const decoder = new TextDecoder('utf-8', { ignoreBOM: true });
  // A piece is copied between brackets into bytes kept from piece to piece and decoded as one text:
  // brackets added to the decoded text would make a second text of every piece.
  let scratch = new Uint8Array(0);
  const bracketed = (from: number, to: number) => {
    const length = to - from + 2;
    if (scratch.length < length) scratch = new Uint8Array(Math.max(length, 2 * PIECE_SIZE + 2));
    scratch[0] = OPEN_ARRAY;
    scratch.set(bytes.subarray(from, to), 1);
    scratch[length - 1] = CLOSE_ARRAY;
    return decoder.decode(scratch.subarray(0, length));
  };
  const elements = await arrayElements(byteUnits(bytes), start, bracketed);
  if (elements) return elements;
  if (sliceIsUp()) await handBack();
  return JSON.parse(new TextDecoder('utf-8').decode(bytes));
}
