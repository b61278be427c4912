// SQL and error helpers of the fake host: parameters and rows in the host's JSON forms, SQLite
// failures as the host's DbError values.

import Database from 'better-sqlite3';
import { Buffer } from 'node:buffer';

export type JsonValue = null | boolean | number | string | JsonValue[] | { [key: string]: JsonValue };
export type Row = Record<string, string | number | null>;

// The host's own texts (DbError and the picked-file and staging texts).
export const HOST_TEXT = {
  readOnly: 'The desktop copy is read-only. To add or change something, use your phone.',
  noDatabase: "There's no vault on this computer yet. Import your phone backup first.",
  alreadyRunning: 'An import is already running.',
  nothingToFinish: "There's no import to finish.",
  notVaultId: "That isn't a vault id.",
  notStagedName: "That isn't a file an import writes.",
  stagedNotText: "A staged file isn't text.",
  notBackup: 'Choose the .bryndlemar file you made on your phone.',
  pickedChanged: 'The backup file changed while Bryndlemar was reading it. Choose it again.',
  nothingPicked: 'Choose the backup file first.',
  nothingToDelete: "There's no backup file to delete.",
  noFileName: 'No file name.',
  expectedRawBytes: 'Expected raw bytes.',
  notBindable: 'Only null, numbers, strings and booleans can be bound',
  notOneStatement: 'Expected exactly one SQL statement',
  rowsFromWrite: 'The statement returns rows; only statements without rows can run here',
  notABatchWrite: 'Each write of a batch is {"sql": text, "params": list} with at most a "changes" count',
  onlyHere: 'Your desktop copy only opens on the computer that made it. Import your phone backup again.',
} as const;

export class Rejection {
  constructor(readonly value: unknown) {}
}

/** Makes a command body reject with exactly this value. */
export function rejectWith(value: unknown): never {
  throw new Rejection(value);
}

export function dbError(code: string, message: string): never {
  return rejectWith({ code, message });
}

export function isStagedRef(value: JsonValue): value is { stagedFile: string } {
  return (
    typeof value === 'object' &&
    value !== null &&
    !Array.isArray(value) &&
    Object.keys(value).length === 1 &&
    typeof value.stagedFile === 'string'
  );
}

function utf8Compare(a: string, b: string): number {
  return Buffer.compare(Buffer.from(a, 'utf8'), Buffer.from(b, 'utf8'));
}

// SQLite failures become the host's DbError: read-only and not-a-database have their own codes.
export function sqliteFailure(error: unknown): never {
  if (error instanceof Rejection) throw error;
  const code = (error as { code?: unknown }).code;
  if (typeof code === 'string' && code.startsWith('SQLITE_READONLY')) dbError('read-only', HOST_TEXT.readOnly);
  if (typeof code === 'string' && code.startsWith('SQLITE_NOTADB')) dbError('wrong-key', 'wrong key');
  return dbError('sqlite', error instanceof Error ? error.message : String(error));
}

export type SqlValue = null | number | bigint | string;

export function toValue(value: JsonValue): SqlValue {
  if (value === null) return null;
  if (typeof value === 'boolean') return value ? 1n : 0n;
  if (typeof value === 'number') {
    // JSON integers bind as INTEGER when they fit in 64 bits, every other number as REAL.
    return Number.isInteger(value) && Math.abs(value) < 2 ** 63 ? BigInt(value) : value;
  }
  if (typeof value === 'string') return value;
  return dbError('sqlite', HOST_TEXT.notBindable);
}

// better-sqlite3's errors come from Node's realm, not the test environment's.
function isRangeError(error: unknown): error is Error {
  return typeof error === 'object' && error !== null && (error as { name?: unknown }).name === 'RangeError';
}

export function prepareOne(db: Database.Database, sql: string): Database.Statement {
  if (sql.trim() === '') dbError('sqlite', HOST_TEXT.notOneStatement);
  try {
    return db.prepare(sql);
  } catch (error) {
    if (isRangeError(error) || /more than one statement/i.test(String((error as Error).message))) {
      dbError('sqlite', HOST_TEXT.notOneStatement);
    }
    return sqliteFailure(error);
  }
}

// better-sqlite3 does not tell a statement's parameter count; find it only when the count was wrong.
function parameterCount(db: Database.Database, sql: string): number {
  for (let n = 0; n <= 999; n++) {
    try {
      db.prepare(sql).bind(...new Array<null>(n).fill(null));
      return n;
    } catch {
      // try the next count
    }
  }
  return -1;
}

export function withValues<T>(db: Database.Database, sql: string, values: SqlValue[], step: () => T): T {
  try {
    return step();
  } catch (error) {
    if (isRangeError(error) && /parameter/i.test(error.message)) {
      dbError('sqlite', `Wrong number of parameters: the statement takes ${parameterCount(db, sql)}, ${values.length} were given`);
    }
    return sqliteFailure(error);
  }
}

function jsonValue(value: unknown): string | number | null {
  if (value === null || value === undefined) return null;
  if (typeof value === 'number') return Number.isFinite(value) ? value : null;
  if (typeof value === 'bigint') return Number(value);
  if (typeof value === 'string') return value;
  return Buffer.from(value as Uint8Array).toString('base64');
}

/** Turns rows of these columns into objects with sorted keys; a repeated name keeps its last value. */
export function rowShaper(columns: string[]): (values: unknown[]) => Row {
  const last = new Map<string, number>();
  columns.forEach((name, i) => last.set(name, i));
  const order = [...last.keys()].sort(utf8Compare).map((name) => [name, last.get(name) as number] as const);
  return (values) => {
    const row: Row = {};
    for (const [name, index] of order) row[name] = jsonValue(values[index]);
    return row;
  };
}


export function openDatabase(file: Buffer | null, live: boolean): Database.Database {
  const db = file ? new Database(file) : new Database(':memory:');
  if (live) db.pragma('query_only = ON');
  else db.pragma('foreign_keys = ON');
  return db;
}
