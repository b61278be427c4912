import { useFakeHost } from '../../test/fakeHost';
import { openPickedReader, openStagedWriter, readPickedBackup, StagedFileRef, writeStagedFile } from './fileBridge';

jest.mock('./ipc', () => jest.requireActual('../../test/fakeHost').fakeIpc);

const host = useFakeHost();
const MiB = 1024 * 1024;

function reads(): unknown[] {
  return host.calls.filter((c) => c.cmd === 'import_read').map((c) => c.args);
}

describe('picked file reading', () => {
  it('reads in pieces of at most 4 MiB and never calls past the end or for nothing', async () => {
    host.pickFile(Uint8Array.from({ length: 5.5 * MiB }, (_, i) => i & 0xff));
    const reader = openPickedReader(5.5 * MiB);
    const pieces = [await reader.read(5 * MiB), await reader.read(MiB), await reader.read(MiB), await reader.read(MiB)];
    expect(pieces.map((p) => p.length)).toEqual([4 * MiB, MiB, 0.5 * MiB, 0]);
    expect(pieces[2]![0]).toBe((5 * MiB) & 0xff);
    expect(reads()).toEqual([
      { offset: 0, length: 4 * MiB },
      { offset: 4 * MiB, length: MiB },
      { offset: 5 * MiB, length: 0.5 * MiB },
    ]);
    const beyond = openPickedReader(10, 50);
    await expect(beyond.read(5)).resolves.toEqual(new Uint8Array(0));
    await expect(openPickedReader(10).read(0)).resolves.toEqual(new Uint8Array(0));
    expect(reads()).toHaveLength(3);
  });

  it('refuses a file that answers with less than the size it was given, never ending early', async () => {
    host.pickFile(new Uint8Array(10).fill(7));
    const reader = openPickedReader(16);
    await expect(reader.read(8)).resolves.toHaveLength(8);
    await expect(reader.read(8)).rejects.toMatchObject({
      name: 'PickedFileError',
      code: 'import',
      message: 'The backup file changed while Bryndlemar was reading it. Choose it again.',
    });
  });

  it('passes host failures on unchanged', async () => {
    await expect(readPickedBackup(0, 1)).rejects.toEqual({ code: 'import', message: 'Choose the backup file first.' });
  });
});

describe('staged files', () => {
  it('creates, then appends, and an empty writer still leaves an empty file', async () => {
    const writer = openStagedWriter('a.enc');
    await writer.write(new Uint8Array([1]));
    await writer.write(new Uint8Array([2, 3]));
    await writer.close();
    await expect(writer.write(new Uint8Array([4]))).rejects.toThrow('Writer is closed');
    expect(host.staged.get('a.enc')).toEqual(new Uint8Array([1, 2, 3]));

    const empty = openStagedWriter('b.enc');
    await empty.close();
    await empty.close();
    expect(host.staged.get('b.enc')).toEqual(new Uint8Array(0));
    const headers = host.calls.filter((c) => c.cmd === 'import_stage_write').map((c) => c.headers);
    expect(headers).toEqual([
      { 'bd-name': 'a.enc', 'bd-append': '0' },
      { 'bd-name': 'a.enc', 'bd-append': '1' },
      { 'bd-name': 'b.enc', 'bd-append': '0' },
    ]);
  });

  it('sends the append flag as "1" or "0"', async () => {
    await writeStagedFile('c.enc', new Uint8Array([1]), true);
    await writeStagedFile('c.enc', new Uint8Array([2]), false);
    expect(host.calls.map((c) => c.headers?.['bd-append'])).toEqual(['1', '0']);
    expect(host.staged.get('c.enc')).toEqual(new Uint8Array([2]));
  });

  it('writes a staged-file reference as {"stagedFile": name} and nothing more', () => {
    expect(JSON.stringify(new StagedFileRef('x-1.enc'))).toBe('{"stagedFile":"x-1.enc"}');
  });
});
