// A stand-in for the desktop host in unit tests. It keeps the host's side of the page's commands:
// the db_ commands on a real SQLite (better-sqlite3) with a live copy that is read-only outside an
// import session, import sessions, staged files and staged-file references, the picked backup file,
// the cache wipe, events, and read-only sync folders on the real file system. Answers take the
// host's JSON forms (rows with sorted keys, blobs as padded base64, RunResult) and failures its
// error values ({code, message}, or a plain text for arguments the dispatcher refuses).
//
// In a test file under web/core/<folder>/:
//
//   jest.mock('../host/ipc', () => jest.requireActual('../../test/fakeHost').fakeIpc);
//   const host = useFakeHost();              // a fresh host before each test
//   ...
//   host.failNext('db_open', { code: 'keyring-unavailable', message: '…' });
//   expect(host.calls.map((c) => c.cmd)).toEqual(['db_open', 'db_all']);
//
// Outside Jest (benchmarks), `installFakeHost()` makes a host current and `fakeIpc` is the module to
// load in place of core/host/ipc.

import type Database from 'better-sqlite3';
import { Buffer } from 'node:buffer';
import { createHash } from 'node:crypto';
import { existsSync, lstatSync, readdirSync, readFileSync, realpathSync, statSync } from 'node:fs';
import { basename, join, sep } from 'node:path';

import {
  dbError,
  HOST_TEXT,
  isStagedRef,
  openDatabase,
  prepareOne,
  Rejection,
  rejectWith,
  rowShaper,
  sqliteFailure,
  toValue,
  withValues,
  type JsonValue,
  type Row,
} from './fakeHostSql';

export { HOST_TEXT, rejectWith } from './fakeHostSql';
export type { JsonValue, Row } from './fakeHostSql';

// What the host's authorizer refuses inside a batch: a statement that opens or ends a transaction.
const TRANSACTION_STATEMENT = /^\s*(BEGIN|COMMIT|END|ROLLBACK|SAVEPOINT|RELEASE)\b/i;

export interface HostCall {
  cmd: string;
  /** The JSON arguments as the host decoded them, or the raw body of a byte command. */
  args: JsonValue | Uint8Array;
  headers?: Record<string, string>;
}

export interface PickedInfo {
  name: string;
  folder: string;
  size: number;
}

export interface CommandRequest {
  args: { [key: string]: JsonValue };
  body: Uint8Array | null;
  headers: Record<string, string>;
}

/** A command body for `handle`: returns the JSON result (or bytes), or throws `rejectWith(value)`. */
export type CommandHandler = (request: CommandRequest) => unknown;

const MAX_READ_BYTES = 4 * 1024 * 1024;

/** The transport failure of the real client (a call that never reached the host). */
export class IpcTransportError extends Error {
  readonly code = 'ipc';
  constructor(message: string, options?: { cause?: unknown }) {
    super(message, options);
    this.name = 'IpcTransportError';
  }
}

export function validStagedName(name: string): boolean {
  const bytes = Buffer.byteLength(name, 'utf8');
  return bytes >= 5 && bytes <= 84 && name.endsWith('.enc') && /^[A-Za-z0-9-]+$/.test(name.slice(0, -4));
}

function isArrayBuffer(value: unknown): value is ArrayBuffer {
  return Object.prototype.toString.call(value) === '[object ArrayBuffer]';
}

function bytesOf(value: unknown): Uint8Array | null {
  if (isArrayBuffer(value)) return new Uint8Array(value.slice(0));
  if (ArrayBuffer.isView(value)) return new Uint8Array(value.buffer.slice(value.byteOffset, value.byteOffset + value.byteLength));
  return null;
}

interface FolderEntry {
  name: string;
  isDirectory: boolean;
  size: number;
  downloaded: boolean;
}

interface Picked {
  info: PickedInfo;
  bytes: Uint8Array;
  changed: boolean;
}

type Listener = (event: { event: string; id: number; payload: unknown }) => void;

export class FakeHost {
  /** Every command in the order it arrived. */
  readonly calls: HostCall[] = [];
  /** Staged files by name (the host's import-files folder). */
  readonly staged = new Map<string, Uint8Array>();
  /** Names of the snapshots taken at begins ("<vault id>-<ms>.sqlite"). */
  readonly snapshots: string[] = [];
  /** Number of cache_wipe commands. */
  cacheWipes = 0;
  /** What the next import_pick's dialog answers: a file, or null for a cancelled dialog. */
  nextPick: { bytes: Uint8Array; name: string; folder?: string } | null = null;
  /** What the next sync_folder_pick's dialog answers: a folder path, or null for a cancelled dialog. */
  nextFolderPick: string | null = null;
  /** Remembered sync folders by token (their canonical paths). */
  readonly folders = new Set<string>();

  private liveFile: Buffer | null = null;
  private live: Database.Database | null = null;
  private importing: Database.Database | null = null;
  private created = false;
  private commits = 0;
  private picked: Picked | null = null;
  // A file handed over (a drop, a second launch) while another was picked: it waits until the page
  // asks which file is picked, as the host's does.
  private handed: Picked | null = null;
  // The live copy no key opens (the secret store lost it): db_open fails with this, a begin starts empty.
  private unreadable: { code: string; message: string } | null = null;
  private readonly failures = new Map<string, unknown[]>();
  private readonly pauses = new Map<string, { promise: Promise<void>; release: () => void }>();
  private readonly handlers = new Map<string, CommandHandler>();
  private readonly listeners = new Map<string, Map<number, Listener>>();
  private readonly channels = new Map<number, (message: unknown) => void>();
  private nextListenerId = 1;

  // ---- test controls ----

  /** The next call of the command rejects with this value, as the host would send it. */
  failNext(cmd: string, value: unknown): void {
    const queue = this.failures.get(cmd) ?? [];
    queue.push(value);
    this.failures.set(cmd, queue);
  }

  /** Holds every call of the command until the returned function is called. */
  pause(cmd: string): () => void {
    let release!: () => void;
    const promise = new Promise<void>((resolve) => (release = resolve));
    const entry = { promise, release: () => {} };
    entry.release = () => {
      if (this.pauses.get(cmd) === entry) this.pauses.delete(cmd);
      release();
    };
    this.pauses.set(cmd, entry);
    return entry.release;
  }

  /** Adds or replaces a command body (for commands of other subsystems). */
  handle(cmd: string, handler: CommandHandler): void {
    this.handlers.set(cmd, handler);
  }

  /** Makes a file the picked backup file, as the dialog or a received transfer does. */
  pickFile(bytes: Uint8Array, name = 'vault.bryndlemar', folder = 'Downloads'): PickedInfo {
    if (!/\.bryndlemar$/i.test(name)) dbError('import', HOST_TEXT.notBackup);
    const info = { name, folder, size: bytes.length };
    this.picked = { info, bytes: bytes.slice(), changed: false };
    this.handed = null;
    return info;
  }

  /** Hands a file over as a drop or a second launch does: picked at once, or waiting beside the picked one. */
  handOver(bytes: Uint8Array, name = 'vault.bryndlemar', folder = 'Downloads'): PickedInfo {
    if (!/\.bryndlemar$/i.test(name)) dbError('import', HOST_TEXT.notBackup);
    const info = { name, folder, size: bytes.length };
    const file = { info, bytes: bytes.slice(), changed: false };
    if (this.picked) this.handed = file;
    else this.picked = file;
    return info;
  }

  /** The live copy can no longer be read (its key is gone): opening fails with this error until an import replaces it. */
  spoilLive(code = 'key-missing', message = HOST_TEXT.onlyHere): void {
    this.live?.close();
    this.live = null;
    this.unreadable = { code, message };
  }

  /** Remembers a sync folder as picking it does; gives its FolderRef. */
  rememberFolder(path: string): { token: string; name: string } {
    const token = realpathSync(path);
    this.folders.add(token);
    return { token, name: basename(token) };
  }

  /** The picked file changed on disk: reads and the delete now fail. */
  changePickedFile(): void {
    if (this.picked) this.picked.changed = true;
  }

  get pickedFile(): PickedInfo | null {
    return this.picked ? { ...this.picked.info } : null;
  }

  get importOpen(): boolean {
    return this.importing !== null;
  }

  get liveCopyExists(): boolean {
    return this.liveFile !== null;
  }

  /** The live copy's file bytes (vault.sqlite), or null before the first commit. */
  get liveCopyBytes(): Uint8Array | null {
    return this.liveFile ? new Uint8Array(this.liveFile) : null;
  }

  /** Rows of a query on the import copy while a session is open, else on the live copy. */
  rows(sql: string, ...params: (string | number | null)[]): Record<string, unknown>[] {
    if (this.importing) return this.importing.prepare(sql).all(...params) as Record<string, unknown>[];
    if (!this.liveFile) return [];
    const db = openDatabase(this.liveFile, true);
    try {
      return db.prepare(sql).all(...params) as Record<string, unknown>[];
    } finally {
      db.close();
    }
  }

  /** Changes the live copy directly, as if an earlier import had left it so (fixtures, damage). */
  writeLive(change: (db: Database.Database) => void): void {
    const db = openDatabase(this.liveFile, false);
    try {
      change(db);
      this.liveFile = db.serialize();
    } finally {
      db.close();
    }
    if (this.live) {
      this.live.close();
      this.live = openDatabase(this.liveFile, true);
    }
  }

  /** Sends an event to the page's listeners, as the host's emit does. */
  emit(event: string, payload: unknown): void {
    const json = JSON.parse(JSON.stringify(payload ?? null)) as unknown;
    for (const [id, handler] of [...(this.listeners.get(event) ?? [])]) handler({ event, id, payload: json });
  }

  /** Sends a message to a channel the page passed as a command argument ("__CHANNEL__:<id>"). */
  sendToChannel(channel: string, message: unknown): boolean {
    const deliver = this.channels.get(Number(channel.replace('__CHANNEL__:', '')));
    if (!deliver) return false;
    deliver(JSON.parse(JSON.stringify(message ?? null)));
    return true;
  }

  close(): void {
    this.importing?.close();
    this.live?.close();
    this.importing = null;
    this.live = null;
  }

  // ---- the page's side ----

  async invoke(cmd: string, args?: unknown, options?: { headers?: Record<string, string> }): Promise<unknown> {
    const body = bytesOf(args);
    // Arguments travel as JSON text, so JSON forms (toJSON) apply and non-finite numbers become null.
    const jsonArgs = body ? {} : (JSON.parse(JSON.stringify(args ?? {})) as { [key: string]: JsonValue });
    const headers = { ...(options?.headers ?? {}) };
    this.calls.push({ cmd, args: body ?? jsonArgs, ...(options?.headers ? { headers } : {}) });
    await Promise.resolve();
    await this.pauses.get(cmd)?.promise;
    const failure = this.failures.get(cmd)?.shift();
    if (failure !== undefined) throw failure;
    let result: unknown;
    try {
      result = this.dispatch(cmd, { args: jsonArgs, body, headers });
    } catch (error) {
      if (error instanceof Rejection) throw error.value;
      throw error;
    }
    const raw = bytesOf(result);
    if (raw) return raw.buffer;
    return JSON.parse(JSON.stringify(result ?? null)) as unknown;
  }

  listen(event: string, handler: Listener): () => void {
    const id = this.nextListenerId++;
    let handlers = this.listeners.get(event);
    if (!handlers) this.listeners.set(event, (handlers = new Map()));
    handlers.set(id, handler);
    return () => {
      this.listeners.get(event)?.delete(id);
    };
  }

  openChannel(id: number, deliver: (message: unknown) => void): void {
    this.channels.set(id, deliver);
  }

  closeChannel(id: number): void {
    this.channels.delete(id);
  }

  // ---- commands ----

  private dispatch(cmd: string, request: CommandRequest): unknown {
    const custom = this.handlers.get(cmd);
    if (custom) return custom(request);
    const { args } = request;
    switch (cmd) {
      case 'db_open':
        return this.withDb(() => this.open());
      case 'db_first':
        return this.withDb(() => this.query(text(cmd, args, 'sql'), list(cmd, args, 'params'), true)[0] ?? null);
      case 'db_all':
        return this.withDb(() => this.query(text(cmd, args, 'sql'), list(cmd, args, 'params'), false));
      case 'db_run':
        return this.withDb(() => this.run(text(cmd, args, 'sql'), list(cmd, args, 'params')));
      case 'db_run_batch':
        return this.withDb(() => this.runBatch(list(cmd, args, 'writes')));
      case 'db_exec':
        return this.withDb(() => this.exec(text(cmd, args, 'sql')));
      case 'db_transaction':
        return this.withDb(() => this.transaction(text(cmd, args, 'action')));
      case 'db_close':
        return this.withDb(() => {
          this.live?.close();
          this.live = null;
          return null;
        });
      case 'db_import_begin':
        return this.withDb(() => this.importBegin(optionalText(cmd, args, 'snapshotFor'), args.fresh === true));
      case 'db_import_commit':
        return this.withDb(() => this.afterSession(() => this.importCommit()));
      case 'db_import_abort':
        return this.withDb(() =>
          this.afterSession(() => {
            this.importing?.close();
            this.importing = null;
            return null;
          }),
        );
      case 'import_stage_write':
        return this.stageWrite(request);
      case 'import_stage_delete': {
        const name = this.stagedName(text(cmd, args, 'name'));
        this.staged.delete(name);
        return null;
      }
      case 'import_stage_hash': {
        const file = this.staged.get(this.stagedName(text(cmd, args, 'name')));
        return file ? createHash('sha256').update(file).digest('hex') : null;
      }
      case 'import_pick':
        return this.pick();
      case 'import_picked':
        if (this.handed) [this.picked, this.handed] = [this.handed, null];
        return this.picked ? { ...this.picked.info } : null;
      case 'import_read':
        return this.readPicked(unsigned(cmd, args, 'offset'), unsigned(cmd, args, 'length'));
      case 'import_forget':
        this.picked = null;
        this.handed = null;
        return null;
      case 'import_delete_picked':
        if (!this.picked) dbError('import', HOST_TEXT.nothingToDelete);
        if (this.picked.changed) dbError('import', HOST_TEXT.pickedChanged);
        this.picked = null;
        return null;
      case 'cache_wipe':
        this.cacheWipes += 1;
        return null;
      case 'sync_folder_pick': {
        const chosen = this.nextFolderPick;
        this.nextFolderPick = null;
        return chosen === null ? null : this.rememberFolder(chosen);
      }
      case 'sync_folder_check': {
        const token = text(cmd, args, 'token');
        if (!this.folders.has(token)) return { status: 'no_access' };
        return { status: existsSync(token) && statSync(token).isDirectory() ? 'ok' : 'missing' };
      }
      case 'sync_folder_list':
        return this.folderList(text(cmd, args, 'token'), text(cmd, args, 'path'));
      case 'sync_folder_read':
        return this.folderPiece(text(cmd, args, 'token'), text(cmd, args, 'path'), args)?.toString('base64') ?? null;
      case 'sync_folder_digest': {
        const bytes = this.folderRead(text(cmd, args, 'token'), text(cmd, args, 'path'));
        return bytes === null ? null : createHash('sha256').update(bytes).digest('hex');
      }
      case 'sync_folder_read_bytes': {
        const bytes = this.folderPiece(text(cmd, args, 'token'), text(cmd, args, 'path'), args);
        return bytes === null ? null : new Uint8Array(bytes.buffer, bytes.byteOffset, bytes.byteLength);
      }
      case 'sync_folder_copy_out':
        return this.folderCopyOut(text(cmd, args, 'token'), text(cmd, args, 'path'), text(cmd, args, 'name'));
      case 'sync_folder_forget':
        this.folders.delete(text(cmd, args, 'token'));
        return null;
      case 'plugin:app|version':
        return '0.0.0-test';
      default:
        return rejectWith(`Command ${cmd} not found`);
    }
  }

  // The first database command of a process clears staged files left by an earlier one.
  private withDb<T>(operation: () => T): T {
    if (!this.created) {
      this.created = true;
      this.staged.clear();
    }
    return operation();
  }

  private open(): { exists: boolean; stamp: string | null } {
    if (this.live) return { exists: true, stamp: this.stamp() };
    // During a session the import copy serves every command.
    if (this.importing) return { exists: this.liveFile !== null, stamp: null };
    if (this.unreadable) return dbError(this.unreadable.code, this.unreadable.message);
    if (!this.liveFile) return { exists: false, stamp: null };
    this.live = openDatabase(this.liveFile, true);
    return { exists: true, stamp: this.stamp() };
  }

  // The host's stamp of the live copy: a new one with every commit, none during a session.
  private stamp(): string | null {
    return this.liveFile && !this.importing ? `fake:${this.commits}` : null;
  }

  private reader(): Database.Database {
    const db = this.importing ?? this.live;
    if (!db) return dbError('no-database', HOST_TEXT.noDatabase);
    return db;
  }

  private query(sql: string, params: JsonValue[], firstOnly: boolean): Row[] {
    const db = this.reader();
    const statement = prepareOne(db, sql);
    const values = params.map(toValue);
    if (!statement.reader) {
      // A write sent as a read runs as one; on the live copy SQLite refuses it as read-only.
      withValues(db, sql, values, () => statement.run(...values));
      return [];
    }
    statement.raw(true);
    const columns = statement.columns().map((c) => c.name);
    const rows = withValues(db, sql, values, () =>
      firstOnly ? [statement.get(...values) as unknown[] | undefined].filter((r) => r !== undefined) : (statement.all(...values) as unknown[][]),
    );
    const shape = rowShaper(columns);
    return (rows as unknown[][]).map(shape);
  }

  private run(sql: string, params: JsonValue[]): { lastInsertRowId: number; changes: number } {
    const consumed: string[] = [];
    const result = this.runKept(sql, params, consumed);
    for (const name of consumed) this.staged.delete(name);
    return result;
  }

  // A write whose staged files are listed in `consumed` rather than deleted.
  private runKept(sql: string, params: JsonValue[], consumed: string[]): { lastInsertRowId: number; changes: number } {
    const db = this.importing;
    if (!db) return dbError('read-only', HOST_TEXT.readOnly);
    const names: string[] = [];
    const values = params.map((param) => {
      if (!isStagedRef(param)) return toValue(param);
      const name = param.stagedFile;
      if (!validStagedName(name)) dbError('import', HOST_TEXT.notStagedName);
      const file = this.staged.get(name);
      if (!file) return dbError('io', `No such file or directory (os error 2)`);
      let textValue: string;
      try {
        textValue = new TextDecoder('utf-8', { fatal: true }).decode(file);
      } catch {
        return dbError('import', HOST_TEXT.stagedNotText);
      }
      names.push(name);
      return textValue;
    });
    const statement = prepareOne(db, sql);
    let result: { lastInsertRowId: number; changes: number };
    if (statement.reader) {
      // A statement that returns rows is refused before it can change anything.
      if (!statement.readonly) dbError('sqlite', HOST_TEXT.rowsFromWrite);
      const row = withValues(db, sql, values, () => statement.get(...values));
      if (row !== undefined) dbError('sqlite', HOST_TEXT.rowsFromWrite);
      const last = db.prepare('SELECT last_insert_rowid() AS id').get() as { id: number };
      result = { lastInsertRowId: Number(last.id), changes: 0 };
    } else {
      const info = withValues(db, sql, values, () => statement.run(...values));
      result = { lastInsertRowId: Number(info.lastInsertRowid), changes: info.changes };
    }
    consumed.push(...names);
    return result;
  }

  // The host's batch: all writes or none, staged files deleted only when all stay.
  private runBatch(writes: JsonValue[]): { lastInsertRowId: number; changes: number }[] {
    const db = this.importing;
    if (!db) return dbError('read-only', HOST_TEXT.readOnly);
    const batch = writes.map((write) => {
      const fields = typeof write === 'object' && write !== null && !Array.isArray(write) ? write : null;
      const known = fields !== null && Object.keys(fields).every((key) => key === 'sql' || key === 'params' || key === 'changes');
      const changes = fields?.changes;
      if (!known || typeof fields.sql !== 'string' || !Array.isArray(fields.params) || (changes !== undefined && !(Number.isInteger(changes) && (changes as number) >= 0))) {
        return dbError('sqlite', HOST_TEXT.notABatchWrite);
      }
      return { sql: fields.sql, params: fields.params, changes: changes as number | undefined };
    });
    const consumed: string[] = [];
    const results: { lastInsertRowId: number; changes: number }[] = [];
    db.exec('SAVEPOINT db_run_batch');
    try {
      batch.forEach(({ sql, params, changes }, index) => {
        if (TRANSACTION_STATEMENT.test(sql)) dbError('sqlite', 'not authorized');
        const result = this.runKept(sql, params, consumed);
        if (changes !== undefined && result.changes !== changes) dbError('sqlite', `Write ${index + 1} of the batch changed ${result.changes} rows, not ${changes}`);
        results.push(result);
      });
      db.exec('RELEASE db_run_batch');
    } catch (error) {
      db.exec('ROLLBACK TO db_run_batch');
      db.exec('RELEASE db_run_batch');
      throw error;
    }
    for (const name of new Set(consumed)) this.staged.delete(name);
    return results;
  }

  private exec(sql: string): null {
    if (!this.importing) return dbError('read-only', HOST_TEXT.readOnly);
    try {
      this.importing.exec(sql);
    } catch (error) {
      sqliteFailure(error);
    }
    return null;
  }

  private transaction(action: string): null {
    const statements: Record<string, string> = { begin: 'BEGIN;', commit: 'COMMIT;', rollback: 'ROLLBACK;' };
    const statement = Object.prototype.hasOwnProperty.call(statements, action) ? statements[action] : undefined;
    if (!statement) return dbError('sqlite', `Unknown transaction action ${action}`);
    return this.exec(statement);
  }

  private importBegin(snapshotFor: string | null, fresh: boolean): null {
    // An overlapping begin fails before it clears anything: the staged files belong to that session.
    if (this.importing) dbError('import', HOST_TEXT.alreadyRunning);
    this.staged.clear();
    if (this.liveFile && snapshotFor !== null) {
      if (!/^[A-Za-z0-9-]{1,64}$/.test(snapshotFor)) dbError('import', HOST_TEXT.notVaultId);
      if (!this.unreadable) this.snapshots.push(`${snapshotFor}-${String(Date.now()).padStart(13, '0')}.sqlite`);
    }
    // A copy no key opens, or one the page replaces whole, is never read: the session starts empty.
    const start = this.liveFile && !fresh && !this.unreadable ? Buffer.from(this.liveFile) : null;
    this.importing = openDatabase(start, false);
    return null;
  }

  private importCommit(): { stamp: string | null } {
    const importing = this.importing;
    this.importing = null;
    if (!importing) return dbError('import', HOST_TEXT.nothingToFinish);
    const file = importing.serialize();
    importing.close();
    this.live?.close();
    this.live = null;
    this.liveFile = file;
    this.commits += 1;
    this.unreadable = null;
    this.open();
    return { stamp: this.stamp() };
  }

  // Commit and abort clear the staging folder whether they succeeded or not.
  private afterSession<T>(operation: () => T): T {
    try {
      return operation();
    } finally {
      this.staged.clear();
    }
  }

  private stagedName(name: string): string {
    if (!validStagedName(name)) dbError('import', HOST_TEXT.notStagedName);
    return name;
  }

  private stageWrite({ body, headers }: CommandRequest): string | null {
    const name = headers['bd-name'];
    if (name === undefined || !/^[\t\x20-\x7e]*$/.test(name)) dbError('import', HOST_TEXT.noFileName);
    const append = headers['bd-append'] === '1';
    if (!body) return dbError('import', HOST_TEXT.expectedRawBytes);
    this.stagedName(name);
    const before = append ? this.staged.get(name) : undefined;
    const joined = new Uint8Array((before?.length ?? 0) + body.length);
    if (before) joined.set(before);
    joined.set(body, before?.length ?? 0);
    this.staged.set(name, joined);
    return headers['bd-hash'] === '1' ? createHash('sha256').update(joined).digest('hex') : null;
  }

  // The host's confinement: a plain relative path, and nothing that leads out of the folder.
  private folderPath(token: string, path: string): string {
    if (!this.folders.has(token)) return rejectWith('no_access');
    const parts = path.split('/').filter((part) => part !== '');
    if (path.startsWith('/') || parts[0] === '.' || parts.includes('..')) return rejectWith('bad_path');
    const candidate = join(token, ...parts.filter((part) => part !== '.'));
    let real: string;
    try {
      real = realpathSync(candidate);
    } catch {
      // Missing: whatever is done with it finds nothing.
      return candidate;
    }
    if (real !== token && !real.startsWith(token + sep)) return rejectWith('bad_path');
    return candidate;
  }

  private folderList(token: string, path: string): FolderEntry[] {
    const dir = this.folderPath(token, path);
    let names: string[];
    try {
      names = readdirSync(dir);
    } catch {
      return [];
    }
    return names.flatMap((name): FolderEntry[] => {
      let info;
      try {
        info = lstatSync(join(dir, name));
      } catch {
        return [];
      }
      if (name.startsWith('.') && name.length >= 9 && name.endsWith('.icloud')) return [{ name: name.slice(1, -7), isDirectory: false, size: 0, downloaded: false }];
      return [{ name, isDirectory: info.isDirectory(), size: info.size, downloaded: true }];
    });
  }

  // With an offset or a length, that piece of the file only, as the host reads it.
  private folderPiece(token: string, path: string, args: unknown): Buffer | null {
    const bytes = this.folderRead(token, path);
    const { offset, length } = (args ?? {}) as { offset?: number | null; length?: number | null };
    if (bytes === null || ((offset === undefined || offset === null) && (length === undefined || length === null))) return bytes;
    const from = Math.min(offset ?? 0, bytes.byteLength);
    return bytes.subarray(from, length === undefined || length === null ? bytes.byteLength : Math.min(bytes.byteLength, from + length));
  }

  private folderRead(token: string, path: string): Buffer | null {
    const file = this.folderPath(token, path);
    try {
      const info = statSync(file);
      if (!info.isFile() || info.size > 64 * 1024 * 1024) return null;
    } catch {
      return null;
    }
    return readFileSync(file);
  }

  private folderCopyOut(token: string, path: string, name: string): string | null {
    if (!validStagedName(name)) return rejectWith('bad_path');
    const file = this.folderPath(token, path);
    let bytes: Buffer;
    try {
      if (!statSync(file).isFile()) return null;
      bytes = readFileSync(file);
    } catch {
      return null;
    }
    this.staged.set(name, new Uint8Array(bytes));
    return createHash('sha256').update(bytes).digest('hex');
  }

  private pick(): PickedInfo | null {
    const answer = this.nextPick;
    this.nextPick = null;
    if (!answer) return null;
    return this.pickFile(answer.bytes, answer.name, answer.folder);
  }

  private readPicked(offset: number, length: number): Uint8Array {
    if (!this.picked) return dbError('import', HOST_TEXT.nothingPicked);
    if (this.picked.changed) return dbError('import', HOST_TEXT.pickedChanged);
    const size = this.picked.bytes.length;
    const count = Math.min(Math.max(size - offset, 0), length, MAX_READ_BYTES);
    return this.picked.bytes.slice(offset, offset + count);
  }
}

// The dispatcher refuses a missing or mistyped argument with a text before any body runs.
function argumentError(cmd: string, name: string, kind: string): never {
  return rejectWith(`invalid args \`${name}\` for command \`${cmd}\`: expected ${kind}`);
}

function text(cmd: string, args: { [key: string]: JsonValue }, name: string): string {
  const value = args[name];
  return typeof value === 'string' ? value : argumentError(cmd, name, 'a string');
}

function optionalText(cmd: string, args: { [key: string]: JsonValue }, name: string): string | null {
  const value = args[name];
  if (value === undefined || value === null) return null;
  return typeof value === 'string' ? value : argumentError(cmd, name, 'a string or null');
}

function list(cmd: string, args: { [key: string]: JsonValue }, name: string): JsonValue[] {
  const value = args[name];
  return Array.isArray(value) ? value : argumentError(cmd, name, 'an array');
}

function unsigned(cmd: string, args: { [key: string]: JsonValue }, name: string): number {
  const value = args[name];
  return typeof value === 'number' && Number.isInteger(value) && value >= 0 ? value : argumentError(cmd, name, 'an unsigned integer');
}

// ---- the current host, shared by every module instance (Jest may load this file more than once) ----

const CURRENT = Symbol.for('bryndlemar.fakeHost.current');
type HostSlot = { [CURRENT]?: FakeHost };

export function currentHost(): FakeHost {
  const host = (globalThis as HostSlot)[CURRENT];
  if (!host) throw new IpcTransportError('The desktop host is not available.');
  return host;
}

/** Makes a new host (or the given one) the one the page talks to. */
export function installFakeHost(host = new FakeHost()): FakeHost {
  (globalThis as HostSlot)[CURRENT]?.close();
  (globalThis as HostSlot)[CURRENT] = host;
  return host;
}

export function uninstallFakeHost(): void {
  (globalThis as HostSlot)[CURRENT]?.close();
  delete (globalThis as HostSlot)[CURRENT];
}

/** A fresh host before each test of the file; the returned object always speaks for the current one. */
export function useFakeHost(): FakeHost {
  beforeEach(() => {
    installFakeHost();
  });
  afterEach(() => {
    uninstallFakeHost();
  });
  return new Proxy({} as FakeHost, {
    get(_target, property) {
      const host = currentHost();
      const value = Reflect.get(host, property, host) as unknown;
      return typeof value === 'function' ? (value as (...args: unknown[]) => unknown).bind(host) : value;
    },
    set(_target, property, value) {
      return Reflect.set(currentHost(), property, value);
    },
  });
}

let channelIds = 1;

function ipcModule(hostOf: () => FakeHost) {
  return {
    IpcTransportError,
    invoke<T = unknown>(cmd: string, args?: unknown, options?: { headers?: Record<string, string> }): Promise<T> {
      return hostOf().invoke(cmd, args, options) as Promise<T>;
    },
    async listen<T>(event: string, handler: (event: { event: string; id: number; payload: T }) => void): Promise<() => void> {
      return hostOf().listen(event, handler as Listener);
    },
    Channel: class Channel<T = unknown> {
      readonly id = channelIds++;
      onmessage: (message: T) => void = () => {};
      constructor(onmessage?: (message: T) => void) {
        if (onmessage) this.onmessage = onmessage;
        hostOf().openChannel(this.id, (message) => this.onmessage(message as T));
      }
      close(): void {
        hostOf().closeChannel(this.id);
      }
      toJSON(): string {
        return `__CHANNEL__:${this.id}`;
      }
    },
    getVersion(): Promise<string> {
      return hostOf().invoke('plugin:app|version') as Promise<string>;
    },
  };
}

/** The module that stands in for core/host/ipc. */
export const fakeIpc = ipcModule(currentHost);

/** The same module bound to one host: a second device's page in the same test. */
export function ipcFor(host: FakeHost): typeof fakeIpc {
  return ipcModule(() => host);
}
