// The page's SQL handle. Every operation is one command to the host, which owns the database file,
// its key and both connections; the handle itself holds nothing.

import { onDEKWiped } from '../dataKey/holder';
import { databaseChanged, sessionBeginning, stampAsked } from './generation';
import { EncodedArgs } from '../host/encodedArgs';
import { handBack, sliceIsUp } from '../pacing';
import { invoke, type InvokeOptions } from '../host/ipc';
import { StagedFileRef } from '../host/stagedFileRef';

export const DESKTOP_DATABASE_METHODS = [
  'getFirstAsync',
  'getAllAsync',
  'runAsync',
  'execAsync',
  'withTransactionAsync',
  'withExclusiveTransactionAsync',
  'closeAsync',
] as const;

/** A column value as the host returns it; the schema has only TEXT and INTEGER columns. */
export type SqlValue = string | number | null;
export type Row = Record<string, SqlValue>;
/** What may be bound: booleans become 1 and 0, undefined becomes null. */
export type SqlParam = string | number | boolean | null | undefined | StagedFileRef;

export interface RunResult {
  lastInsertRowId: number;
  changes: number;
}

/** One write of `runBatchAsync`; with `changes`, the number of rows it must change. */
export interface BatchWrite {
  sql: string;
  params: readonly SqlParam[];
  changes?: number;
}

export class DesktopDatabaseError extends Error {
  readonly code: string;
  constructor(code: string, message: string) {
    super(message);
    this.name = 'DesktopDatabaseError';
    this.code = code;
  }
}

const BIND_MESSAGE = 'Only strings, numbers, booleans and null can be bound on desktop';

function textOf(value: unknown): string {
  try {
    return String(value);
  } catch {
    return Object.prototype.toString.call(value);
  }
}

/** The host's DbError keeps its code; anything else (a refused argument, a dead bridge) is "ipc". */
export function toDesktopDatabaseError(rejection: unknown): DesktopDatabaseError {
  if (rejection instanceof DesktopDatabaseError) return rejection;
  if (typeof rejection === 'object' && rejection !== null && typeof (rejection as { code?: unknown }).code === 'string') {
    const { code, message } = rejection as { code: string; message?: unknown };
    return new DesktopDatabaseError(code, message === null || message === undefined ? code : textOf(message));
  }
  if (typeof rejection === 'string') return new DesktopDatabaseError('ipc', rejection);
  const message = (rejection as { message?: unknown } | null | undefined)?.message;
  return new DesktopDatabaseError('ipc', message !== undefined && message !== null ? textOf(message) : textOf(rejection));
}

async function call<T>(cmd: string, args?: Record<string, unknown> | EncodedArgs, options?: InvokeOptions): Promise<T> {
  try {
    return await invoke<T>(cmd, args, options);
  } catch (rejection) {
    throw toDesktopDatabaseError(rejection);
  }
}

function shapeParams(params: readonly unknown[]): (string | number | null | StagedFileRef)[] {
  const list: readonly unknown[] = params.length === 1 && Array.isArray(params[0]) ? (params[0] as unknown[]) : params;
  return list.map((value) => {
    if (value instanceof StagedFileRef) return value;
    if (value === null || value === undefined) return null;
    if (value === true) return 1;
    if (value === false) return 0;
    if (typeof value === 'string' || typeof value === 'number') return value;
    throw new DesktopDatabaseError('bind', BIND_MESSAGE);
  });
}

function shapeWrite({ sql, params, changes }: BatchWrite): { sql: string; params: ReturnType<typeof shapeParams>; changes?: number } {
  return changes === undefined ? { sql, params: shapeParams([params]) } : { sql, params: shapeParams([params]), changes };
}

// A batch's arguments written out a write at a time, as one text would give them: a sync pass can
// write a whole vault in one batch, and the page's thread is handed back between its writes.
async function writtenPaced(writes: readonly BatchWrite[]): Promise<EncodedArgs> {
  const texts: string[] = [];
  for (const write of writes) {
    texts.push(JSON.stringify(shapeWrite(write)));
    if (sliceIsUp()) await handBack();
  }
  return EncodedArgs.written(`{"writes":[${texts.join(',')}]}`);
}

export class DesktopDatabase {
  getFirstAsync<T = Row>(sql: string, params: readonly SqlParam[]): Promise<T | null>;
  getFirstAsync<T = Row>(sql: string, ...params: SqlParam[]): Promise<T | null>;
  async getFirstAsync<T = Row>(sql: string, ...params: unknown[]): Promise<T | null> {
    return call<T | null>('db_first', { sql, params: shapeParams(params) });
  }

  getAllAsync<T = Row>(sql: string, params: readonly SqlParam[]): Promise<T[]>;
  getAllAsync<T = Row>(sql: string, ...params: SqlParam[]): Promise<T[]>;
  async getAllAsync<T = Row>(sql: string, ...params: unknown[]): Promise<T[]> {
    return call<T[]>('db_all', { sql, params: shapeParams(params) });
  }

  runAsync(sql: string, params: readonly SqlParam[]): Promise<RunResult>;
  runAsync(sql: string, ...params: SqlParam[]): Promise<RunResult>;
  async runAsync(sql: string, ...params: unknown[]): Promise<RunResult> {
    return call<RunResult>('db_run', { sql, params: shapeParams(params) });
  }

  /**
   * The writes in one call, all or none: a write that fails, or that changes another number of rows
   * than its `changes`, rolls back every write of the batch and leaves the staged files it named
   * for another try.
   */
  async runBatchAsync(writes: readonly BatchWrite[]): Promise<RunResult[]> {
    return call<RunResult[]>('db_run_batch', await writtenPaced(writes));
  }

  /**
   * `runBatchAsync` in two steps: the writes are checked and encoded now (a parameter that cannot
   * be bound throws here), and sent when the returned function is called. `inOrder`: batches
   * sent one after another reach the host in that order even before the first has answered.
   */
  prepareBatch(writes: readonly BatchWrite[], { inOrder = false }: { inOrder?: boolean } = {}): () => Promise<RunResult[]> {
    const args = new EncodedArgs({ writes: writes.map(shapeWrite) });
    return () => call<RunResult[]>('db_run_batch', args, { inOrder });
  }

  async execAsync(sql: string): Promise<void> {
    await call('db_exec', { sql });
  }

  /**
   * Runs the task between "begin" and "commit", or "rollback" when it fails. Not exclusive: every
   * statement that reaches the host meanwhile joins the transaction, so keep a session's writes in
   * one awaited chain.
   */
  async withTransactionAsync(task: () => Promise<void>): Promise<void> {
    await call('db_transaction', { action: 'begin' });
    try {
      await task();
    } catch (error) {
      await call('db_transaction', { action: 'rollback' }).catch(() => {});
      throw error;
    }
    await call('db_transaction', { action: 'commit' });
  }

  async withExclusiveTransactionAsync(task: (db: DesktopDatabase) => Promise<void>): Promise<void> {
    await this.withTransactionAsync(() => task(this));
  }

  async closeAsync(): Promise<void> {
    await call('db_close');
  }
}

let wipeHookRegistered = false;

/** Opens the handle; on the page's first call it also makes every lock empty the web view's caches. */
export async function openDesktopDatabase(): Promise<{ db: DesktopDatabase; exists: boolean }> {
  if (!wipeHookRegistered) {
    wipeHookRegistered = true;
    // The caches may hold decrypted documents and media; their outcome changes nothing here.
    onDEKWiped(() => {
      invoke('cache_wipe').catch(() => {});
    });
  }
  const state = await askOpen();
  return { db: new DesktopDatabase(), exists: state.exists };
}

async function askOpen(): Promise<{ exists: boolean }> {
  const taken = stampAsked();
  const state = await call<{ exists: boolean; stamp?: unknown }>('db_open');
  taken(state.stamp);
  return state;
}

/** Whether the host has a live vault database, without registering anything. */
export async function desktopVaultExists(): Promise<boolean> {
  return (await askOpen()).exists;
}

/**
 * The rows of `sql` when the host has a live vault database, else null, without registering
 * anything. The query leaves right behind the opening, on the path that keeps their order, so one
 * round trip answers both: a page that is busy starting would otherwise ask only once it is done.
 */
export async function readIfExists<T = Row>(sql: string): Promise<T[] | null> {
  const opened = askOpen();
  const rows = call<T[]>('db_all', { sql, params: [] }, { inOrder: true });
  // Without a database the query fails, and the opening's answer tells why.
  rows.catch(() => {});
  return (await opened).exists ? rows : null;
}

/**
 * What a begin may tell the host beyond the snapshot name: `bytes`, about how much the import will
 * add (an import the disk cannot hold fails before anything large is written), and `fresh`, that
 * the import replaces all the copy holds, so the session starts from an empty database and the
 * old copy is kept aside instead of being read.
 */
export interface ImportBeginHints {
  bytes?: number;
  fresh?: boolean;
}

/** Opens and ends the host's import session, the only time the desktop copy can be written. */
export const desktopImportCommands = {
  /** `snapshotFor`: a vault id or "new-vault" to keep a snapshot of the live copy under, or null for none. */
  async begin(snapshotFor: string | null = null, hints: ImportBeginHints = {}): Promise<void> {
    const args: { snapshotFor: string | null; bytes?: number; fresh?: boolean } = { snapshotFor };
    if (hints.bytes !== undefined) args.bytes = Math.max(0, Math.ceil(hints.bytes));
    if (hints.fresh) args.fresh = true;
    sessionBeginning();
    await call('db_import_begin', args);
  },
  async commit(): Promise<void> {
    let answer: { stamp?: unknown } | null = null;
    try {
      answer = await call<{ stamp?: unknown } | null>('db_import_commit');
    } finally {
      // Even a failed commit may have replaced the live copy; its stamp is then not known.
      databaseChanged(typeof answer?.stamp === 'string' ? answer.stamp : null);
    }
  },
  async abort(): Promise<void> {
    try {
      await call('db_import_abort');
    } finally {
      // Reads made while the session was open saw its writes, which are gone now.
      databaseChanged();
    }
  },
};
