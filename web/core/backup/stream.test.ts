import { Buffer } from 'node:buffer';
import { MessageChannel } from 'node:worker_threads';

import { useFakeHost } from '../../test/fakeHost';
import { expectRestored, pickBackup, SeededRandom, writeStreamBackup, type JsonObject } from '../../test/phoneBackups';
import { prepareForReading, type ByteReader } from '../files/fileLayer';
import { toStoredVaultFilePath } from '../files/vaultFiles';
import { importPhoneBackup, PICKED_BACKUP_URI } from './index';
import { LINE_BLOCK_BYTES, LINE_READ_BYTES, LineReader, LONG_LINE_BLOCK_BYTES } from './lineReader';
import { FRAME_LINE_LIMIT, HEADER_LINE_LIMIT, openStreamBackup, peekBackupVersion, STREAM_CHUNK_BYTES } from './stream';

jest.mock('../host/ipc', () => jest.requireActual('../../test/fakeHost').fakeIpc);
jest.setTimeout(60_000);

const host = useFakeHost();
const DAMAGED = { name: 'BackupError', code: 'corrupt', message: 'This backup file is damaged or incomplete, so nothing was restored.' };

// A reader over bytes made on demand: `fill` gives the byte at each position.
function syntheticReader(size: number, fill: (position: number) => number): ByteReader & { reads: number } {
  let position = 0;
  const reader = {
    size,
    reads: 0,
    async read(count: number) {
      reader.reads += 1;
      const piece = new Uint8Array(Math.max(0, Math.min(count, size - position)));
      for (let i = 0; i < piece.length; i++) piece[i] = fill(position + i);
      position += piece.length;
      return piece;
    },
    close() {},
  };
  return reader;
}

function bytesReader(text: string): ByteReader {
  const bytes = Buffer.from(text);
  return syntheticReader(bytes.length, (i) => bytes[i] as number);
}

describe('the line reader', () => {
  it('splits on line feeds, drops one carriage return and gives the unterminated last line', async () => {
    const lines = new LineReader(bytesReader('one\r\ntwo\n\nthree\r\r\nlast'));
    const got: (string | null)[] = [];
    for (let i = 0; i < 6; i++) got.push(await lines.next(100));
    expect(got).toEqual(['one', 'two', '', 'three\r', 'last', null]);
  });

  it('reads a header line whose line feed lies in the 1,025th piece, and refuses one that has none there', async () => {
    const pieces = 1025;
    const feedAt = (pieces - 1) * LINE_READ_BYTES + 10;
    const withFeed = new LineReader(syntheticReader(pieces * LINE_READ_BYTES, (i) => (i === feedAt ? 0x0a : 0x61)));
    expect((await withFeed.next(HEADER_LINE_LIMIT))?.length).toBe(feedAt);

    const reader = syntheticReader(pieces * LINE_READ_BYTES + 5, () => 0x61);
    await expect(new LineReader(reader).next(HEADER_LINE_LIMIT)).rejects.toMatchObject(DAMAGED);
    // The blocks that hold those pieces, and at most one more read ahead.
    expect(reader.reads).toBeLessThanOrEqual(Math.ceil((pieces * LINE_READ_BYTES) / LINE_BLOCK_BYTES) + 1);
  });
});

describe('the blocks the line reader asks for', () => {
  // Gives the sizes asked of the reader, in order, while reading every line.
  async function blocksAsked(lengths: number[]): Promise<number[]> {
    const feeds = new Set<number>();
    let at = 0;
    for (const length of lengths) {
      at += length;
      feeds.add(at);
      at += 1;
    }
    const asked: number[] = [];
    const reader = syntheticReader(at, (i) => (feeds.has(i) ? 0x0a : 0x61));
    const read = reader.read.bind(reader);
    reader.read = (count: number) => {
      asked.push(count);
      return read(count);
    };
    const lines = new LineReader(reader);
    for (const length of lengths) expect((await lines.nextBytes(HEADER_LINE_LIMIT))?.length).toBe(length);
    expect(await lines.nextBytes(HEADER_LINE_LIMIT)).toBeNull();
    lines.close();
    return asked;
  }

  it('reads frame-sized lines in blocks of 1 MiB', async () => {
    const asked = await blocksAsked(Array.from({ length: 8 }, () => FRAME_LINE_LIMIT));
    expect(new Set(asked)).toEqual(new Set([LINE_BLOCK_BYTES]));
  });

  it('reads on in the largest blocks once a line outgrows one, and goes back after it', async () => {
    const header = 9 * LINE_BLOCK_BYTES + 12_345;
    const asked = await blocksAsked([header, ...Array.from({ length: 12 }, () => FRAME_LINE_LIMIT)]);
    // The first block, the one read ahead with it, then the rest of the line in large blocks.
    expect(asked.slice(0, 4)).toEqual([LINE_BLOCK_BYTES, LINE_BLOCK_BYTES, LONG_LINE_BLOCK_BYTES, LONG_LINE_BLOCK_BYTES]);
    expect(asked.at(-1)).toBe(LINE_BLOCK_BYTES);
  });
});

describe('peeking at the version', () => {
  it.each([
    ['{"magic":"BDVT","version":4,"kdf":{}', 4],
    ['{"magic":"BDVT","version":12}', 12],
    ['{"magic":"BDVT","version":2,"salt":"x"}', 2],
    ['{ "magic":"BDVT","version":4,', null],
    ['{"version":4,"magic":"BDVT",', null],
    ['{"magic":"BDVT","version":4 ,', null],
    ['{"magic":"BDVT","version":"4",', null],
    ['', null],
  ])('%p peeks as %p', async (start, version) => {
    host.pickFile(new Uint8Array(Buffer.from(start.padEnd(start.length + 100, ' '))));
    await prepareForReading(PICKED_BACKUP_URI);
    await expect(peekBackupVersion(PICKED_BACKUP_URI)).resolves.toBe(version);
  });
});

describe('opening a version 4 backup', () => {
  // Notes how many reads of the picked file had been sent when each key derivation started.
  function watchDerivations(): { readsAtDerivation: number[]; restore: () => void } {
    const readsAtDerivation: number[] = [];
    const subtle = globalThis.crypto.subtle;
    const original = subtle.deriveBits.bind(subtle);
    const spy = jest.spyOn(subtle, 'deriveBits').mockImplementation((...args: Parameters<SubtleCrypto['deriveBits']>) => {
      readsAtDerivation.push(host.calls.filter((call) => call.cmd === 'import_read').length);
      return original(...args);
    });
    return { readsAtDerivation, restore: () => spy.mockRestore() };
  }

  it('derives the key while a long header line is still being read', async () => {
    const backup = pickBackup(host, { version: 4, seed: 60, items: 6000 });
    const headerBlocks = Math.ceil(backup.bytes.indexOf(0x0a) / LINE_BLOCK_BYTES);
    expect(headerBlocks).toBeGreaterThan(2);
    await prepareForReading(PICKED_BACKUP_URI);
    const { readsAtDerivation, restore } = watchDerivations();
    try {
      const { source } = await openStreamBackup(PICKED_BACKUP_URI, backup.passphrase);
      source.dispose();
    } finally {
      restore();
    }
    expect(readsAtDerivation).toHaveLength(1);
    expect(readsAtDerivation[0]).toBeLessThan(headerBlocks);
  });

  it('takes the salt the whole line names, not the one its head shows', async () => {
    const backup = pickBackup(host, { version: 4, seed: 61 });
    const text = backup.bytes.toString('latin1');
    const [whole, start, kdf] = /^(\{"magic":"BDVT","version":4,)("kdf":\{[^}]*\})/.exec(text) as unknown as [string, string, string];
    // A second kdf member before the frames: JSON takes the last one, so the head's salt is a decoy.
    const decoy = kdf.replace(/"salt":"[^"]*"/, `"salt":"${Buffer.alloc(32, 7).toString('base64')}"`);
    const changed = `${start}${decoy}${text.slice(whole.length).replace('"frames":[', `${kdf},"frames":[`)}`;
    host.pickFile(new Uint8Array(Buffer.from(changed, 'latin1')));
    await prepareForReading(PICKED_BACKUP_URI);
    const { readsAtDerivation, restore } = watchDerivations();
    try {
      const { manifest, source } = await openStreamBackup(PICKED_BACKUP_URI, backup.passphrase);
      source.dispose();
      expect((manifest.vault as { name: string }).name).toBe(backup.expected.vaultName);
    } finally {
      restore();
    }
    expect(readsAtDerivation).toHaveLength(2);
  });
});

describe('staging a version 4 backup', () => {
  const entry = { created_at: 'x', updated_at: 'x', label: 'x', category: 'c', file_name: 'f', file_type: 't', file_size: 1 };

  // A backup holding the given payloads (ASCII text, as stored files are), opened and ready to stage.
  async function openWith(payloadTexts: [key: string, text: string][], change?: (lines: string[]) => string[], encoding: BufferEncoding = 'latin1') {
    const manifest: JsonObject = { version: 4, documents: payloadTexts.map(([key]) => ({ id: key, ...entry })) };
    const payloads = payloadTexts.map(([key, text]) => ({ key, bytes: text.length, produce: () => Buffer.from(text, 'latin1') }));
    let lines: string[] = [];
    writeStreamBackup(manifest, payloads, 'pass', new SeededRandom(3), (line) => lines.push(line));
    if (change) lines = change(lines);
    host.pickFile(new Uint8Array(Buffer.from(`${lines.join('\n')}\n`, encoding)));
    await prepareForReading(PICKED_BACKUP_URI);
    return { ...(await openStreamBackup(PICKED_BACKUP_URI, 'pass')), lines };
  }

  const sizes: [string, number, number][] = [
    ['empty', 0, 1],
    ['one chunk', STREAM_CHUNK_BYTES, 1],
    ['one byte more', STREAM_CHUNK_BYTES + 1, 2],
  ];

  it.each(sizes)('writes a payload (%s) in its frames into its staged file', async (_name, size, chunks) => {
    const text = 'x'.repeat(size);
    const { source, lines } = await openWith([['a', text]]);
    expect(source.payloads).toEqual([{ key: 'a', bytes: size, chunks }]);
    expect(lines).toHaveLength(chunks + 2);
    const written: string[] = [];
    const target = toStoredVaultFilePath('a1.enc');
    await source.stage(new Map([['a', target]]), written);
    expect(written).toEqual([target]);
    expect(Buffer.from(host.staged.get('a1.enc') ?? []).toString('latin1')).toBe(text);
    const writes = host.calls.filter((call) => call.cmd === 'import_stage_write');
    expect(writes).toHaveLength(chunks);
    expect(Math.max(...writes.map((call) => (call.args as Uint8Array).length))).toBeLessThanOrEqual(STREAM_CHUNK_BYTES);
  });

  // The frame pass starts where the opened header line ended, counted in bytes, and never reads
  // that line again; frames that no longer follow it are refused.
  const header = (change: (line: string) => string) => (lines: string[]) => [change(lines[0] as string), ...lines.slice(1)];
  it.each([
    ['a header line of ASCII', header((line) => line), null],
    ['a header line with a member beyond ASCII', header((line) => line.replace('"frames":[', '"note":"Zoë €",' + '"frames":[')), null],
    ['a header line ended by a carriage return', header((line) => `${line}\r`), null],
    ['a header line one character longer once opened', header((line) => line), header((line) => line.replace('"check":"', '"check": "'))],
  ])('stages the frames that follow %s', async (_name, opened, afterwards) => {
    const { source, lines } = await openWith([['a', 'first']], opened, 'utf8');
    if (afterwards) host.pickFile(new Uint8Array(Buffer.from(`${afterwards(lines).join('\n')}\n`, 'utf8')));
    const before = host.calls.length;
    const staging = source.stage(new Map([['a', toStoredVaultFilePath('a1.enc')]]), []);
    if (afterwards) {
      await expect(staging).rejects.toMatchObject(DAMAGED);
      return;
    }
    await staging;
    expect(Buffer.from(host.staged.get('a1.enc') ?? []).toString('latin1')).toBe('first');
    const reads = host.calls.slice(before).filter((call) => call.cmd === 'import_read');
    expect((reads[0]?.args as { offset: number }).offset).toBe(Buffer.byteLength(lines[0] as string, 'utf8') + 1);
  });

  it('authenticates payloads nobody asked for and refuses a frame moved from its place', async () => {
    const { source } = await openWith([
      ['a', 'first'],
      ['b', 'second'],
    ]);
    await source.stage(new Map([['b', toStoredVaultFilePath('b1.enc')]]), []);
    expect([...host.staged.keys()]).toEqual(['b1.enc']);

    const swapped = await openWith(
      [
        ['a', 'first'],
        ['b', 'second'],
      ],
      (lines) => [lines[0] as string, lines[2] as string, lines[1] as string, ...lines.slice(3)],
    );
    const written: string[] = [];
    await expect(swapped.source.stage(new Map([['a', toStoredVaultFilePath('a1.enc')], ['b', toStoredVaultFilePath('b1.enc')]]), written)).rejects.toMatchObject(DAMAGED);
    expect(written).toEqual([toStoredVaultFilePath('a1.enc')]);
  });

  // The one frame of the payload "first!", whose sealed chunk ends in base64 padding.
  it.each([
    ['with a carriage return before its line feed', (frame: string) => `${frame}\r`, true],
    ['without its padding', (frame: string) => frame.replace('==",', '",'), true],
    ['with a space in its base64', (frame: string) => `${frame.slice(0, 9)} ${frame.slice(9)}`, false],
    ['with padding in the middle', (frame: string) => `${frame.slice(0, 9)}==${frame.slice(11)}`, false],
    ['without its comma', (frame: string) => frame.slice(0, -1), false],
    ['without its quotes', (frame: string) => frame.slice(1, -2) + ',', false],
    ['with a letter outside ASCII', (frame: string) => `${frame.slice(0, 9)}\u00e9${frame.slice(10)}`, false],
  ])('reads a frame line %s', async (_name, change, accepted) => {
    const { source } = await openWith([['a', 'first!']], (lines) => [lines[0] as string, change(lines[1] as string), ...lines.slice(2)]);
    const staging = source.stage(new Map([['a', toStoredVaultFilePath('a1.enc')]]), []);
    if (accepted) {
      await staging;
      expect(Buffer.from(host.staged.get('a1.enc') ?? []).toString('latin1')).toBe('first!');
    } else {
      await expect(staging).rejects.toMatchObject(DAMAGED);
    }
  });

  it('refuses a target the header does not list', async () => {
    const { source } = await openWith([['a', 'first']]);
    await expect(source.stage(new Map([['zzz', toStoredVaultFilePath('z.enc')]]), [])).rejects.toMatchObject(DAMAGED);
  });

  it('refuses a frame line over its limit while reading it', async () => {
    const { source } = await openWith([['a', 'first']], (lines) => [lines[0] as string, `"${'A'.repeat(FRAME_LINE_LIMIT + LINE_READ_BYTES)}",`, ...lines.slice(2)]);
    await expect(source.stage(new Map(), [])).rejects.toMatchObject(DAMAGED);
  });

  it('reads nothing once released', async () => {
    const { source } = await openWith([['a', 'first']]);
    source.dispose();
    source.dispose();
    expect(source.disposed).toBe(true);
    const calls = host.calls.length;
    await expect(source.stage(new Map(), [])).rejects.toMatchObject({ code: 'invalid_format', message: 'This backup is no longer available. Open it again.' });
    expect(host.calls.length).toBe(calls);
  });
});

describe('memory while restoring a version 4 backup', () => {
  it('reads the file in blocks of at most 1 MiB and stages it a frame at a time', async () => {
    const backup = pickBackup(host, { version: 4, seed: 50, docMb: 3 });
    await importPhoneBackup(PICKED_BACKUP_URI, backup.passphrase);
    const reads = host.calls.filter((call) => call.cmd === 'import_read').map((call) => (call.args as { offset: number; length: number }).length);
    const writes = host.calls.filter((call) => call.cmd === 'import_stage_write').map((call) => (call.args as Uint8Array).length);
    expect(Math.max(...reads)).toBe(LINE_BLOCK_BYTES);
    expect(Math.max(...writes)).toBe(STREAM_CHUNK_BYTES);
    // Peek, header, then one pass for the frames: about two reads' worth of the file, never more.
    expect(reads.reduce((sum, length) => sum + length, 0)).toBeLessThan(2 * backup.bytes.length);
  });

  // Node 20 cannot give a buffer's memory back; this stand-in detaches the buffer as the web view
  // does, so bytes read after their block or chunk was given back would go missing.
  function detachingTransfer(): { released: number[]; restore: () => void } {
    const released: number[] = [];
    const detached = new WeakSet<ArrayBuffer>();
    // The test's own realm and Node's, whose crypto makes the opened chunks.
    const prototypes = [ArrayBuffer.prototype, Object.getPrototypeOf(Buffer.alloc(1).buffer)] as Record<string, unknown>[];
    for (const prototype of prototypes) {
      Object.defineProperty(prototype, 'detached', { configurable: true, get(this: ArrayBuffer) { return detached.has(this); } });
      Object.defineProperty(prototype, 'transfer', {
        configurable: true,
        value(this: ArrayBuffer, length = this.byteLength) {
          if (detached.has(this)) throw new TypeError('detached');
          released.push(this.byteLength);
          const { port1, port2 } = new MessageChannel();
          port1.postMessage(null, [this]);
          port1.close();
          port2.close();
          detached.add(this);
          return new ArrayBuffer(length);
        },
      });
    }
    const restore = () => {
      for (const prototype of prototypes) {
        delete prototype.transfer;
        delete prototype.detached;
      }
    };
    return { released, restore };
  }

  it('gives back each block read and each chunk staged once nothing reads it any more', async () => {
    const backup = pickBackup(host, { version: 4, seed: 51, docMb: 3 });
    const { released, restore } = detachingTransfer();
    try {
      const result = await importPhoneBackup(PICKED_BACKUP_URI, backup.passphrase);
      await expectRestored(result.vaultId, backup.expected);
    } finally {
      restore();
    }
    const reads = host.calls.filter((call) => call.cmd === 'import_read').length;
    const writes = host.calls.filter((call) => call.cmd === 'import_stage_write').length;
    // The frame pass gives back all of its blocks and chunks; the header's readers give back theirs.
    expect(released.filter((bytes) => bytes === STREAM_CHUNK_BYTES).length).toBeGreaterThanOrEqual(writes - backup.expected.documents.length - backup.expected.messages.length * 2);
    expect(released.filter((bytes) => bytes === LINE_BLOCK_BYTES).length).toBeGreaterThanOrEqual(reads - 3);
  });
});
