import { useFakeHost } from '../../test/fakeHost';
import { wipeDEK } from '../dataKey/holder';
import { StagedFileRef } from '../host/stagedFileRef';
import {
  DESKTOP_DATABASE_METHODS,
  DesktopDatabase,
  DesktopDatabaseError,
  desktopImportCommands,
  desktopVaultExists,
  openDesktopDatabase,
  type SqlParam,
} from './desktopDatabase';
import { databaseGeneration, databaseStamp } from './generation';

jest.mock('../host/ipc', () => jest.requireActual('../../test/fakeHost').fakeIpc);

const host = useFakeHost();
const db = new DesktopDatabase();

async function session(): Promise<void> {
  await desktopImportCommands.begin();
  await db.execAsync('CREATE TABLE t (id INTEGER PRIMARY KEY, v, w)');
}

describe('DesktopDatabase', () => {
  it('implements every listed operation', () => {
    for (const method of DESKTOP_DATABASE_METHODS) expect(typeof db[method]).toBe('function');
  });

  it('shapes parameters given as one list or one by one alike', async () => {
    await session();
    await db.runAsync('INSERT INTO t (v, w) VALUES (?, ?)', ['a', 2]);
    await db.runAsync('INSERT INTO t (v, w) VALUES (?, ?)', 'a', 2);
    await db.getAllAsync('SELECT * FROM t');
    const sent = host.calls.filter((c) => c.cmd !== 'db_import_begin' && c.cmd !== 'db_exec').map((c) => c.args);
    expect(sent).toEqual([
      { sql: 'INSERT INTO t (v, w) VALUES (?, ?)', params: ['a', 2] },
      { sql: 'INSERT INTO t (v, w) VALUES (?, ?)', params: ['a', 2] },
      { sql: 'SELECT * FROM t', params: [] },
    ]);
  });

  it('sends true, false, undefined and non-finite numbers as 1, 0, null and null', async () => {
    await session();
    await db.runAsync('INSERT INTO t (v, w) VALUES (?, ?)', true, false);
    await db.runAsync('INSERT INTO t (v, w) VALUES (?, ?)', undefined, Number.POSITIVE_INFINITY);
    expect(host.calls.filter((c) => c.cmd === 'db_run').map((c) => (c.args as { params: unknown }).params)).toEqual([
      [1, 0],
      [null, null],
    ]);
    await expect(db.getAllAsync('SELECT v, w FROM t ORDER BY id')).resolves.toEqual([
      { v: 1, w: 0 },
      { v: null, w: null },
    ]);
  });

  it.each<[string, unknown[]]>([
    ['a byte array', [new Uint8Array([1])]],
    ['a list inside the one list', [[[1]]]],
    ['an object', [{ a: 1 }]],
    ['a big integer', [BigInt(1)]],
    ['a date', [new Date(0)]],
  ])('refuses %s with "bind" and sends nothing', async (_what, params) => {
    await expect(db.runAsync('INSERT INTO t (v) VALUES (?)', ...(params as SqlParam[]))).rejects.toMatchObject({
      name: 'DesktopDatabaseError',
      code: 'bind',
      message: 'Only strings, numbers, booleans and null can be bound on desktop',
    });
    expect(host.calls).toEqual([]);
  });

  it('answers a first row or null, rows or an empty list, and the RunResult', async () => {
    await session();
    await expect(db.runAsync('INSERT INTO t (v) VALUES (?)', 'x')).resolves.toEqual({ lastInsertRowId: 1, changes: 1 });
    await expect(db.getFirstAsync('SELECT v FROM t WHERE id = ?', 1)).resolves.toEqual({ v: 'x' });
    await expect(db.getFirstAsync('SELECT v FROM t WHERE id = ?', 2)).resolves.toBeNull();
    await expect(db.getAllAsync('SELECT v FROM t WHERE id > 5')).resolves.toEqual([]);
  });

  it('passes staged-file references so that the host binds the staged text and consumes the file', async () => {
    await session();
    host.staged.set('a.enc', new TextEncoder().encode('QUJD'));
    await db.runAsync('INSERT INTO t (v) VALUES (?)', new StagedFileRef('a.enc'));
    expect((host.calls.at(-1)?.args as { params: unknown }).params).toEqual([{ stagedFile: 'a.enc' }]);
    await expect(db.getAllAsync('SELECT v FROM t')).resolves.toEqual([{ v: 'QUJD' }]);
    expect(host.staged.has('a.enc')).toBe(false);
  });

  it('sends a batch of writes in one call, all or none, keeping staged files when it is refused', async () => {
    await session();
    host.staged.set('a.enc', new TextEncoder().encode('QUJD'));
    const writes = [
      { sql: 'INSERT INTO t (v, w) VALUES (?, ?)', params: [new StagedFileRef('a.enc'), true] },
      { sql: 'UPDATE t SET w = ? WHERE v = ?', params: [undefined, 'nothing'], changes: 1 },
    ];
    await expect(db.runBatchAsync(writes)).rejects.toMatchObject({ name: 'DesktopDatabaseError', code: 'sqlite' });
    expect(host.calls.at(-1)?.args).toEqual({
      writes: [
        { sql: 'INSERT INTO t (v, w) VALUES (?, ?)', params: [{ stagedFile: 'a.enc' }, 1] },
        { sql: 'UPDATE t SET w = ? WHERE v = ?', params: [null, 'nothing'], changes: 1 },
      ],
    });
    await expect(db.getAllAsync('SELECT v FROM t')).resolves.toEqual([]);
    expect(host.staged.has('a.enc')).toBe(true);
    await expect(db.runBatchAsync([writes[0] as (typeof writes)[0], { ...(writes[1] as (typeof writes)[1]), changes: 0 }])).resolves.toEqual([
      { lastInsertRowId: 1, changes: 1 },
      { lastInsertRowId: 1, changes: 0 },
    ]);
    await expect(db.getAllAsync('SELECT v, w FROM t')).resolves.toEqual([{ v: 'QUJD', w: 1 }]);
    expect(host.staged.has('a.enc')).toBe(false);
  });

  it.each([
    ['a DbError', { code: 'wrong-key', message: 'Import your phone backup again.' }, 'wrong-key', 'Import your phone backup again.'],
    ['a DbError without message', { code: 'io' }, 'io', 'io'],
    ['a bare text', 'failed', 'ipc', 'failed'],
    ['an error object without a code', new Error('bridge gone'), 'ipc', 'bridge gone'],
    ['a number', 42, 'ipc', '42'],
  ])('turns %s into DesktopDatabaseError', async (_what, rejection, code, message) => {
    host.failNext('db_all', rejection);
    const error = await db.getAllAsync('SELECT 1').catch((e: unknown) => e);
    expect(error).toBeInstanceOf(DesktopDatabaseError);
    expect(error).toMatchObject({ code, message });
  });

  it('is read-only outside an import session', async () => {
    await session();
    await desktopImportCommands.commit();
    await openDesktopDatabase();
    await expect(db.runAsync('INSERT INTO t (v) VALUES (1)')).rejects.toMatchObject({ code: 'read-only' });
    await expect(db.execAsync('DELETE FROM t')).rejects.toMatchObject({ code: 'read-only' });
    await expect(db.withTransactionAsync(async () => {})).rejects.toMatchObject({ code: 'read-only' });
    await expect(db.getAllAsync('DELETE FROM t')).rejects.toMatchObject({ code: 'read-only' });
  });
});

describe('transaction bracket', () => {
  it('commits the task, or rolls it back and keeps the task error when the rollback fails too', async () => {
    await session();
    await db.withTransactionAsync(async () => {
      await db.runAsync('INSERT INTO t (v) VALUES (1)');
    });
    const taskError = new Error('task failed');
    const failed = db.withTransactionAsync(async () => {
      await db.runAsync('INSERT INTO t (v) VALUES (2)');
      host.failNext('db_transaction', { code: 'sqlite', message: 'cannot rollback' });
      throw taskError;
    });
    await expect(failed).rejects.toBe(taskError);
    const actions = host.calls.filter((c) => c.cmd === 'db_transaction').map((c) => (c.args as { action: string }).action);
    expect(actions).toEqual(['begin', 'commit', 'begin', 'rollback']);
  });

  it('rolls back a failed task and does not run a task whose begin failed', async () => {
    await session();
    await expect(
      db.withExclusiveTransactionAsync(async (handle) => {
        await handle.runAsync('INSERT INTO t (v) VALUES (1)');
        throw new Error('no');
      }),
    ).rejects.toThrow('no');
    await expect(db.getAllAsync('SELECT * FROM t')).resolves.toEqual([]);

    host.failNext('db_transaction', { code: 'sqlite', message: 'cannot start a transaction within a transaction' });
    const task = jest.fn(async () => {});
    await expect(db.withTransactionAsync(task)).rejects.toMatchObject({ code: 'sqlite' });
    expect(task).not.toHaveBeenCalled();
  });
});

describe('opening and import commands', () => {
  afterEach(() => wipeDEK());

  it('sends cache_wipe once per wipe however often the database was opened, and never after only an existence check', async () => {
    // A fresh page: the hook is registered once per page load.
    let bridge!: typeof import('./desktopDatabase');
    let holder!: typeof import('../dataKey/holder');
    jest.isolateModules(() => {
      bridge = require('./desktopDatabase');
      holder = require('../dataKey/holder');
    });
    await bridge.desktopVaultExists();
    holder.wipeDEK();
    expect(host.cacheWipes).toBe(0);
    await expect(bridge.openDesktopDatabase()).resolves.toMatchObject({ exists: false });
    await bridge.openDesktopDatabase();
    holder.wipeDEK();
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(host.cacheWipes).toBe(1);
  });

  it('begins with a snapshot name or null, and commits into the live copy', async () => {
    await desktopImportCommands.begin();
    await desktopImportCommands.abort();
    await desktopImportCommands.begin('new-vault');
    expect(host.calls.filter((c) => c.cmd === 'db_import_begin').map((c) => c.args)).toEqual([
      { snapshotFor: null },
      { snapshotFor: 'new-vault' },
    ]);
    await db.execAsync('CREATE TABLE kept (x)');
    await desktopImportCommands.commit();
    await expect(desktopVaultExists()).resolves.toBe(true);
    await expect(desktopImportCommands.commit()).rejects.toMatchObject({ code: 'import', message: "There's no import to finish." });
  });

  it("keeps the host's stamp of the live file, and none from a session's begin until the host gives one again", async () => {
    await desktopImportCommands.begin();
    await desktopImportCommands.commit();
    const committed = databaseStamp();
    expect(committed).toEqual(expect.any(String));
    await desktopVaultExists();
    expect(databaseStamp()).toBe(committed);

    const generation = databaseGeneration();
    await desktopImportCommands.begin();
    expect(databaseStamp()).toBeNull();
    await desktopImportCommands.abort();
    expect(databaseStamp()).toBeNull();
    await desktopVaultExists();
    expect({ stamp: databaseStamp(), generation: databaseGeneration() }).toEqual({ stamp: committed, generation: generation + 1 });

    await desktopImportCommands.begin();
    await desktopImportCommands.commit();
    expect(databaseStamp()).not.toBe(committed);
    expect(databaseGeneration()).toBe(generation + 2);
  });
});
