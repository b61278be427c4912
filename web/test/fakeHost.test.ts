// The fake must answer as the host does, or the tests built on it prove nothing.
import { fakeIpc, HOST_TEXT, useFakeHost } from './fakeHost';

const host = useFakeHost();
const { invoke } = fakeIpc;

async function session(): Promise<void> {
  await invoke('db_import_begin', {});
  await invoke('db_exec', { sql: 'CREATE TABLE t (v)' });
}

describe('fake host: rows and values', () => {
  it('writes rows with sorted keys, the later of two equal names, blobs as padded base64 and infinity as null', async () => {
    await session();
    await expect(
      invoke('db_all', { sql: "SELECT 2 AS b, 1 AS a, 1 AS x, 2 AS x, x'010203' AS c3, x'0102' AS c2, x'01' AS c1, x'' AS c0, 2.5 AS r, 1e999 AS inf", params: [] }),
    ).resolves.toEqual([{ a: 1, b: 2, c0: '', c1: 'AQ==', c2: 'AQI=', c3: 'AQID', inf: null, r: 2.5, x: 2 }]);
    expect(Object.keys((await invoke<Record<string, unknown>[]>('db_all', { sql: 'SELECT 1 AS b, 2 AS a', params: [] }))[0]!)).toEqual(['a', 'b']);
  });

  it('binds whole numbers as INTEGER, fractions and huge numbers as REAL, booleans as 1 and 0', async () => {
    await session();
    for (const v of [7, 2.5, 2 ** 63, true]) await invoke('db_run', { sql: 'INSERT INTO t VALUES (?)', params: [v] });
    await expect(invoke('db_all', { sql: 'SELECT typeof(v) AS type, v FROM t', params: [] })).resolves.toEqual([
      { type: 'integer', v: 7 },
      { type: 'real', v: 2.5 },
      { type: 'real', v: 2 ** 63 },
      { type: 'integer', v: 1 },
    ]);
  });

  it.each([
    ['an array', [[1]]],
    ['an object', [{ a: 1 }]],
    ['a reference with a second member', [{ stagedFile: 'a.enc', more: 1 }]],
    ['a reference in a read', [{ stagedFile: 'a.enc' }]],
  ])('refuses to bind %s', async (_what, params) => {
    await session();
    await expect(invoke('db_all', { sql: 'SELECT ?', params })).rejects.toEqual({ code: 'sqlite', message: HOST_TEXT.notBindable });
  });

  it('answers a wrong parameter count, two statements and rows from db_run with sqlite errors', async () => {
    await session();
    await expect(invoke('db_run', { sql: 'INSERT INTO t VALUES (?)', params: [1, 2] })).rejects.toEqual({
      code: 'sqlite',
      message: 'Wrong number of parameters: the statement takes 1, 2 were given',
    });
    await expect(invoke('db_all', { sql: 'SELECT 1; SELECT 2', params: [] })).rejects.toMatchObject({ message: HOST_TEXT.notOneStatement });
    await expect(invoke('db_run', { sql: 'SELECT 1', params: [] })).rejects.toMatchObject({ message: HOST_TEXT.rowsFromWrite });
    await expect(invoke('db_run', { sql: 'INSERT INTO t VALUES (1) RETURNING v', params: [] })).rejects.toMatchObject({ code: 'sqlite' });
    await expect(invoke('db_all', { sql: 'SELECT count(*) AS n FROM t', params: [] })).resolves.toEqual([{ n: 0 }]);
  });
});

describe('fake host: sessions and staging', () => {
  it('has no database before the first commit and is read-only after it', async () => {
    await expect(invoke('db_all', { sql: 'SELECT 1', params: [] })).rejects.toEqual({ code: 'no-database', message: HOST_TEXT.noDatabase });
    await expect(invoke('db_open')).resolves.toEqual({ exists: false, stamp: null });
    await session();
    await expect(invoke('db_open')).resolves.toEqual({ exists: false, stamp: null });
    await expect(invoke('db_import_begin', { snapshotFor: null })).rejects.toEqual({ code: 'import', message: HOST_TEXT.alreadyRunning });
    const { stamp } = await invoke<{ stamp: string }>('db_import_commit');
    await expect(invoke('db_open')).resolves.toEqual({ exists: true, stamp });
    await expect(invoke('db_run', { sql: 'INSERT INTO t VALUES (1)', params: [] })).rejects.toEqual({ code: 'read-only', message: HOST_TEXT.readOnly });
    await expect(invoke('db_transaction', { action: 'BEGIN' })).rejects.toEqual({ code: 'sqlite', message: 'Unknown transaction action BEGIN' });
    await expect(invoke('db_all', { sql: 'SELECT count(*) AS n FROM t', params: [] })).resolves.toEqual([{ n: 0 }]);
  });

  it('discards an aborted session and keeps a snapshot name for a named begin', async () => {
    await session();
    await invoke('db_import_commit');
    await invoke('db_import_begin', { snapshotFor: 'vault-1' });
    await invoke('db_run', { sql: 'INSERT INTO t VALUES (1)', params: [] });
    await invoke('db_import_abort');
    await expect(invoke('db_all', { sql: 'SELECT * FROM t', params: [] })).resolves.toEqual([]);
    expect(host.snapshots[0]).toMatch(/^vault-1-\d{13}\.sqlite$/);
    await expect(invoke('db_import_begin', { snapshotFor: 'a/b' })).rejects.toEqual({ code: 'import', message: HOST_TEXT.notVaultId });
  });

  it('binds a staged file once, keeps it when the statement fails and refuses bad names and non-text', async () => {
    await session();
    const write = (name: string, bytes: number[], append: string) =>
      invoke('import_stage_write', new Uint8Array(bytes), { headers: { 'bd-name': name, 'bd-append': append } });
    await write('a.enc', [0x41], '0');
    await write('a.enc', [0x42], '1');
    await expect(invoke('import_stage_hash', { name: 'a.enc' })).resolves.toBe('38164fbd17603d73f696b8b4d72664d735bb6a7c88577687fd2ae33fd6964153');
    await expect(invoke('import_stage_hash', { name: 'never.enc' })).resolves.toBeNull();
    await expect(invoke('db_run', { sql: 'INSERT INTO nope VALUES (?)', params: [{ stagedFile: 'a.enc' }] })).rejects.toMatchObject({ code: 'sqlite' });
    expect(host.staged.has('a.enc')).toBe(true);
    await invoke('db_run', { sql: 'INSERT INTO t VALUES (?)', params: [{ stagedFile: 'a.enc' }] });
    expect(host.staged.has('a.enc')).toBe(false);
    await expect(invoke('db_all', { sql: 'SELECT v FROM t', params: [] })).resolves.toEqual([{ v: 'AB' }]);
    await expect(invoke('db_run', { sql: 'INSERT INTO t VALUES (?)', params: [{ stagedFile: 'a.enc' }] })).rejects.toMatchObject({ code: 'io' });
    await write('b.enc', [0xff], '0');
    await expect(invoke('db_run', { sql: 'INSERT INTO t VALUES (?)', params: [{ stagedFile: 'b.enc' }] })).rejects.toEqual({ code: 'import', message: HOST_TEXT.stagedNotText });
    await expect(write('../x.enc', [1], '0')).rejects.toEqual({ code: 'import', message: HOST_TEXT.notStagedName });
    await expect(invoke('import_stage_write', new Uint8Array(1))).rejects.toEqual({ code: 'import', message: HOST_TEXT.noFileName });
    await invoke('db_import_abort');
    expect(host.staged.size).toBe(0);
  });

  it('refuses missing or mistyped arguments with a text', async () => {
    await expect(invoke('db_all', { sql: 'SELECT 1' })).rejects.toEqual(expect.any(String));
    await expect(invoke('db_exec', { sql: 5 })).rejects.toEqual(expect.any(String));
  });
});

describe('fake host: picked file', () => {
  it('reads pieces of at most 4 MiB and refuses a changed file', async () => {
    host.pickFile(new Uint8Array(5 * 1024 * 1024).fill(1));
    const piece = (await invoke<ArrayBuffer>('import_read', { offset: 0, length: 10_000_000 })) as ArrayBuffer;
    expect(piece.byteLength).toBe(4 * 1024 * 1024);
    expect(((await invoke('import_read', { offset: 6 * 1024 * 1024, length: 10 })) as ArrayBuffer).byteLength).toBe(0);
    host.changePickedFile();
    await expect(invoke('import_read', { offset: 0, length: 1 })).rejects.toEqual({ code: 'import', message: HOST_TEXT.pickedChanged });
    await expect(invoke('import_picked')).resolves.toEqual({ name: 'vault.bryndlemar', folder: 'Downloads', size: 5 * 1024 * 1024 });
  });
});
