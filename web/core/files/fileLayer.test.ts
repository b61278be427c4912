import { useFakeHost } from '../../test/fakeHost';
import { fromByteArray } from '../crypto/encoding';
import { PICKED_BACKUP_URI } from '../host/fileBridge';
import {
  cacheFileUri,
  copyFile,
  deleteAsync,
  deleteDirectoryAsync,
  documentFileUri,
  EncodingType,
  getInfoAsync,
  listCacheFiles,
  moveFile,
  openByteReader,
  openByteWriter,
  prepareForReading,
  readAsStringAsync,
  readFileBytes,
  writeAsStringAsync,
  writeFileBytes,
} from './fileLayer';
import { vaultFilesDirectory } from './vaultFiles';

jest.mock('../host/ipc', () => jest.requireActual('../../test/fakeHost').fakeIpc);

const host = useFakeHost();
const MiB = 1024 * 1024;

describe('the picked backup URI', () => {
  it('reads the whole file in 1 MiB pieces and one empty piece, as text or base64', async () => {
    const bytes = Uint8Array.from({ length: 2.5 * MiB }, (_, i) => 0x41 + (i % 26));
    host.pickFile(bytes);
    const text = await readAsStringAsync(PICKED_BACKUP_URI);
    expect(text).toHaveLength(2.5 * MiB);
    expect(host.calls.map((c) => (c.args as { length?: number }).length)).toEqual([MiB, MiB, MiB, MiB]);
    expect(host.calls.map((c) => (c.args as { offset?: number }).offset)).toEqual([0, MiB, 2 * MiB, 2.5 * MiB]);
    host.pickFile(new Uint8Array([0xfb, 0xff]));
    await expect(readAsStringAsync(PICKED_BACKUP_URI, { encoding: EncodingType.Base64 })).resolves.toBe('+/8=');
  });

  it('is readable only after prepareForReading found a picked file', async () => {
    await expect(prepareForReading(PICKED_BACKUP_URI)).rejects.toThrow('Choose the backup file first.');
    host.pickFile(new Uint8Array([1, 2, 3, 4]));
    await expect(getInfoAsync(PICKED_BACKUP_URI)).resolves.toEqual({ exists: true, uri: PICKED_BACKUP_URI, size: 4 });
    await expect(prepareForReading(PICKED_BACKUP_URI)).resolves.toBe(PICKED_BACKUP_URI);
    const reader = await openByteReader(PICKED_BACKUP_URI, 1);
    await expect(reader.read(10)).resolves.toEqual(new Uint8Array([2, 3, 4]));
    await expect(openByteWriter(PICKED_BACKUP_URI)).rejects.toThrow(`Can't write outside file:///web/ on web: ${PICKED_BACKUP_URI}`);
  });

  it('refuses a whole read that ends anywhere but at the size the file had when it was prepared', async () => {
    host.pickFile(new Uint8Array([1, 2, 3, 4]));
    await prepareForReading(PICKED_BACKUP_URI);
    host.pickFile(new Uint8Array([1, 2]));
    await expect(readAsStringAsync(PICKED_BACKUP_URI)).rejects.toMatchObject({
      code: 'import',
      message: 'The backup file changed while Bryndlemar was reading it. Choose it again.',
    });
  });
});

describe('vault-file URIs', () => {
  it('stage their text on the host, so the page itself never sees them', async () => {
    const uri = `${vaultFilesDirectory()}doc-1.enc`;
    await writeAsStringAsync(uri, fromByteArray(new Uint8Array([9, 8])), { encoding: 'base64' });
    expect(host.staged.get('doc-1.enc')).toEqual(new Uint8Array([9, 8]));
    await expect(getInfoAsync(uri)).resolves.toEqual({ exists: false });
    await expect(readAsStringAsync(uri)).rejects.toThrow(`File not found: ${uri}`);
    await deleteAsync(uri);
    expect(host.staged.has('doc-1.enc')).toBe(false);
  });

  it('stream through a staged writer, except that an append goes to memory', async () => {
    const uri = `${vaultFilesDirectory()}big.enc`;
    const writer = await openByteWriter(uri);
    await writer.write(new Uint8Array([1]));
    await writer.write(new Uint8Array([2]));
    await writer.close();
    expect(host.staged.get('big.enc')).toEqual(new Uint8Array([1, 2]));
    const appender = await openByteWriter(uri, { append: true });
    await appender.write(new Uint8Array([3]));
    expect(host.staged.get('big.enc')).toEqual(new Uint8Array([1, 2]));
    await expect(readFileBytes(uri)).resolves.toEqual(new Uint8Array([3]));
  });
});

describe('the in-memory store', () => {
  it('writes, appends, reads with a clamped position, moves, copies and lists', async () => {
    const a = cacheFileUri('a b.txt', 'sub');
    expect(a).toBe('file:///web/cache/sub/a%20b.txt');
    await writeAsStringAsync(a, 'héllo');
    const appender = await openByteWriter(a, { append: true });
    await appender.write(new TextEncoder().encode('!'));
    await appender.close();
    await expect(appender.write(new Uint8Array(1))).rejects.toThrow('Writer is closed');
    await expect(readAsStringAsync(a)).resolves.toBe('héllo!');
    const reader = await openByteReader(a, 100);
    await expect(reader.read(4)).resolves.toEqual(new Uint8Array(0));

    await copyFile(a, cacheFileUri('copy', 'sub'));
    await moveFile(a, cacheFileUri('moved', 'sub'));
    await writeFileBytes(cacheFileUri('deeper', 'sub/inner'), new Uint8Array([1]));
    expect((await listCacheFiles('sub')).map((f) => f.name)).toEqual(['copy', 'moved']);
    await expect(getInfoAsync(a)).resolves.toEqual({ exists: false });
    await expect(moveFile(a, cacheFileUri('x'))).rejects.toThrow(`File not found: ${a}`);
    await expect(writeFileBytes('file:///elsewhere/x', new Uint8Array(1))).rejects.toThrow("Can't write outside");

    await deleteDirectoryAsync('file:///web/cache/sub');
    await expect(listCacheFiles('sub')).resolves.toEqual([]);
    expect(documentFileUri('my docs', 'a/b')).toBe('file:///web/document/my%20docs/a%2Fb');
  });
});
