import { randomBytes } from 'node:crypto';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { useFakeHost } from '../../test/fakeHost';
import { FIRST_PIECE_BYTES, READ_PIECE_BYTES, readSyncFolderBytes } from './syncFolders';

jest.mock('./ipc', () => jest.requireActual('../../test/fakeHost').fakeIpc);

const host = useFakeHost();
let dir: string;
beforeEach(() => {
  dir = mkdtempSync(join(tmpdir(), 'bd-read-'));
});
afterEach(() => rmSync(dir, { recursive: true, force: true }));

describe('reading a folder file as bytes', () => {
  // Each size, and the offsets of the pieces the host is asked for: the first in a message, and
  // for a file that fills it, the file again from its start in raw pieces.
  const sizes: [string, number, number[]][] = [
    ['an empty file', 0, [0]],
    ['a small file', 10, [0]],
    ['a file of one whole first piece', FIRST_PIECE_BYTES, [0, 0]],
    ['a file within one raw piece', 3 * FIRST_PIECE_BYTES + 7, [0, 0]],
    ['a file of one whole raw piece', READ_PIECE_BYTES, [0, 0, READ_PIECE_BYTES]],
    ['a large file', 2.5 * READ_PIECE_BYTES, [0, 0, READ_PIECE_BYTES, 2 * READ_PIECE_BYTES]],
  ];

  it.each(sizes)('reads %s a piece at a time, whole', async (_what, size, offsets) => {
    const bytes = randomBytes(size);
    writeFileSync(join(dir, 'j-0000000001.bd'), bytes);
    const { token } = host.rememberFolder(dir);
    const from = host.calls.length;
    expect(Buffer.from((await readSyncFolderBytes(token, 'j-0000000001.bd')) as Uint8Array).equals(bytes)).toBe(true);
    const asked = host.calls.slice(from).map((call) => [call.cmd, (call.args as { offset: number }).offset, (call.args as { length: number }).length]);
    expect(asked).toEqual(offsets.map((offset, i) => (i === 0 ? ['sync_folder_read', 0, FIRST_PIECE_BYTES] : ['sync_folder_read_bytes', offset, READ_PIECE_BYTES])));
  });

  it('gives null for a file that is not there', async () => {
    const { token } = host.rememberFolder(dir);
    expect(await readSyncFolderBytes(token, 'missing.bd')).toBeNull();
  });
});
