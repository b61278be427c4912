import { parseJsonBytesPaced, parseJsonPaced, PIECE_SIZE } from './pacedJson';

// What JSON.parse makes of a text: its value, or that it fails.
const whole = (text: string) => {
  try {
    return { value: JSON.parse(text) as unknown };
  } catch {
    return { fails: true };
  }
};
const paced = async (parse: Promise<unknown>) => {
  try {
    return { value: await parse };
  } catch {
    return { fails: true };
  }
};

// An element with every character the cut into pieces has to read past.
const element = (n: number) => ({ n, text: `a "quoted", [bracketed] {braced} \\ back\\slash ${n}`, tail: '\\', nested: [[n, { x: ',' }], []], ok: n % 2 === 0, none: null, é: 'ü😀' });
// Elements enough for a text of several pieces.
const MANY = Math.ceil((3 * PIECE_SIZE) / JSON.stringify(element(0)).length);
const array = JSON.stringify(Array.from({ length: MANY }, (_, i) => element(i)));
const large = (inner: string) => `[${inner}${array.slice(1)}`;
// Elements whose strings and nested arrays hold "},{", as where one element ends and the next
// begins, after elements enough for a few pieces that hold none.
const cutLike = (n: number) => ({ n, text: `a},{"b":${n}},{`, list: [{ a: n }, { b: '},{' }], tail: '\\' });
const cutLikeArray = JSON.stringify([
  ...Array.from({ length: MANY }, (_, i) => element(i)),
  ...Array.from({ length: Math.ceil((3 * PIECE_SIZE) / JSON.stringify(cutLike(0)).length) }, (_, i) => cutLike(i)),
]);

const texts: [string, string][] = [
  ['a large array', array],
  ['a large array with white space around and between', ` \n[ ${Array.from({ length: MANY }, (_, i) => JSON.stringify(element(i))).join(' ,\n ')} ]\t\r\n`],
  ['a large array of one huge string', JSON.stringify([`${'x'.repeat(3 * PIECE_SIZE)}\\"`])],
  ['a large array with "},{" inside its elements', cutLikeArray],
  ['a large array of objects whose first element is huge', JSON.stringify([{ text: 'z'.repeat(3 * PIECE_SIZE) }, ...Array.from({ length: MANY }, (_, i) => element(i))])],
  ['a large array ending in a string that ends in backslashes', JSON.stringify([...Array.from({ length: MANY }, (_, i) => element(i)), 'end\\\\'])],
  ['a large object', JSON.stringify({ list: Array.from({ length: MANY }, (_, i) => element(i)) })],
  ['a large string', JSON.stringify('y'.repeat(3 * PIECE_SIZE))],
  ['an empty array in much white space', `[${' '.repeat(2 * PIECE_SIZE)}]`],
  ['text after the array', `${array} x`],
  ['a second array after the first', `${array}[]`],
  ['no closing bracket', array.slice(0, -1)],
  ['an empty element', array.replace('},{', '},,{')],
  ['a trailing comma', `${array.slice(0, -1)},]`],
  ['a string left open', large('"open,')],
  ['a closing brace for an array', `${array.slice(0, -1)}}`],
  ['a bad token among the elements', array.replace(/},\{"n":400,/, '},nope,{"n":400,')],
];

describe('parseJsonPaced', () => {
  it.each(texts)('%s: gives what JSON.parse gives', async (_what, text) => {
    expect(text.length).toBeGreaterThan(PIECE_SIZE);
    expect(await paced(parseJsonPaced(text))).toEqual(whole(text));
  });

  it.each([
    ['a large array', array],
    ['a large array with "},{" inside its elements', cutLikeArray],
  ])('parses %s a piece at a time', async (_what, text) => {
    const value: unknown = JSON.parse(text);
    const parse = jest.spyOn(JSON, 'parse');
    expect(await parseJsonPaced(text)).toEqual(value);
    expect(parse.mock.calls.length).toBeGreaterThan(3);
    expect(parse.mock.calls.every(([piece]) => piece.length < 3 * PIECE_SIZE)).toBe(true);
    parse.mockRestore();
  });
});

describe('parseJsonBytesPaced', () => {
  const utf8 = (text: string) => new TextEncoder().encode(text);
  const join = (...parts: Uint8Array[]) => {
    const bytes = new Uint8Array(parts.reduce((sum, part) => sum + part.length, 0));
    let at = 0;
    for (const part of parts) {
      bytes.set(part, at);
      at += part.length;
    }
    return bytes;
  };
  const BOM = new Uint8Array([0xef, 0xbb, 0xbf]);
  const cut = array.indexOf('},{') + 2;
  const byteCases: [string, Uint8Array][] = [
    ...texts.map(([what, text]): [string, Uint8Array] => [what, utf8(text)]),
    ['a byte order mark at the start', join(BOM, utf8(array))],
    ['a byte order mark after a comma', join(utf8(array.slice(0, cut)), BOM, utf8(array.slice(cut)))],
    ['a bad sequence inside a string', join(utf8(array.slice(0, cut + 20)), new Uint8Array([0xe2, 0x82]), utf8(array.slice(cut + 20)))],
    ['a bad sequence before a comma', join(utf8(array.slice(0, cut - 1)), new Uint8Array([0xe2, 0x82]), utf8(array.slice(cut - 1)))],
  ];

  it.each(byteCases)('%s: gives what JSON.parse of the decoded text gives', async (_what, bytes) => {
    expect(await paced(parseJsonBytesPaced(bytes))).toEqual(whole(new TextDecoder().decode(bytes)));
  });
});
