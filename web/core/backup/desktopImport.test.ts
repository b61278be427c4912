import { createHash } from 'node:crypto';
import { Buffer } from 'node:buffer';

import { HOST_TEXT, rejectWith, useFakeHost, type JsonValue } from '../../test/fakeHost';
import { pickBackup, SeededRandom, writeStreamBackup, type JsonObject } from '../../test/phoneBackups';
import { seedVaults } from '../../test/seedVault';
import { makeVault } from '../../test/vaultFixture';
import {
  closeBackup,
  copyDetails,
  DesktopImportClashError,
  DesktopImportOlderError,
  importPhoneBackup,
  isOlderThanCopy,
  needsShrinkConfirm,
  openPhoneBackup,
  PICKED_BACKUP_URI,
  runDesktopImport,
  SHRINK_CONFIRM_WORD,
} from './index';
import { staleDays } from './desktopImport';
import { BATCH_FILE_BYTES, BATCH_ROWS } from './rowBatches';
import { STREAM_CHUNK_BYTES } from './stream';

jest.mock('../host/ipc', () => jest.requireActual('../../test/fakeHost').fakeIpc);
jest.setTimeout(60_000);

const host = useFakeHost();
const SALT = new Uint8Array(32).fill(9);
const JAN = '2026-01-10T08:00:00.000Z';
const FEB = '2026-02-10T08:00:00.000Z';
const MAR = '2026-03-10T08:00:00.000Z';

function liveDigest(): string | null {
  const bytes = host.liveCopyBytes;
  return bytes ? createHash('sha256').update(bytes).digest('hex') : null;
}

function commands(since = 0): string[] {
  return host.calls.slice(since).map((call) => call.cmd);
}

function beginArgs(): JsonValue[] {
  return host.calls.filter((call) => call.cmd === 'db_import_begin').map((call) => (call.args as { snapshotFor?: JsonValue }).snapshotFor ?? null);
}

function beginFresh(): boolean[] {
  return host.calls.filter((call) => call.cmd === 'db_import_begin').map((call) => (call.args as { fresh?: boolean }).fresh === true);
}

async function restore(options: Parameters<typeof pickBackup>[1]) {
  const backup = pickBackup(host, options);
  const result = await importPhoneBackup(PICKED_BACKUP_URI, backup.passphrase);
  return { backup, result };
}

function countRows(vaultId: string): number {
  const [row] = host.rows(
    'SELECT ' + ['credentials', 'documents', 'notes', 'messages', 'records'].map((t) => `(SELECT count(*) FROM ${t} WHERE vault_id = ?)`).join(' + ') + ' AS n',
    ...new Array<string>(5).fill(vaultId),
  );
  return Number(row?.n);
}

// A version-4 backup of documents and messages only, with the payloads in the order given.
function smallStreamBackup(documents: string[], messages: string[], payloads: [key: string, text: string][]): { bytes: Buffer; passphrase: string } {
  const entry = { created_at: JAN, updated_at: JAN, label: 'x', category: 'c', file_name: 'f', file_type: 't', file_size: 1 };
  const manifest: JsonObject = {
    version: 4,
    createdAt: JAN,
    vault: { name: 'Small', salt: 'c2FsdA==', wrapped_dek: Buffer.alloc(72, 1).toString('base64'), verification_token: 'dG9rZW4=' },
    credentials: [],
    documents: documents.map((id) => ({ id, ...entry })),
    notes: [],
    messages: messages.map((id) => ({ id, media_type: 'video', ...entry })),
    files: {},
  };
  const lines: string[] = [];
  const streamed = payloads.map(([key, text]) => ({ key, bytes: text.length, produce: () => Buffer.from(text) }));
  writeStreamBackup(manifest, streamed, 'pass', new SeededRandom(40), (line) => lines.push(line));
  return { bytes: Buffer.from(`${lines.join('\n')}\n`), passphrase: 'pass' };
}

describe('the review rules', () => {
  it.each([
    [7, 10, true],
    [8, 10, false],
    [1, 9, false],
    [0, null, false],
    [79, 100, true],
    [80, 100, false],
  ])('needsShrinkConfirm(%p, %p) is %p', (backup, desktop, want) => {
    expect(needsShrinkConfirm(backup, desktop)).toBe(want);
  });

  it.each([
    [JAN, FEB, true],
    [FEB, JAN, false],
    [FEB, FEB, false],
    [FEB, null, false],
    ['not a time', FEB, false],
    [JAN, 'not a time', false],
  ])('isOlderThanCopy(%p, %p) is %p', (backup, desktop, want) => {
    expect(isOlderThanCopy(backup, desktop)).toBe(want);
  });

  it('counts stale days only past a week', () => {
    const made = Date.parse(JAN);
    expect(staleDays(JAN, made + 7 * 86_400_000)).toBeNull();
    expect(staleDays(JAN, made + 8 * 86_400_000 + 3_600_000)).toBe(8);
    expect(staleDays('yesterday', made)).toBeNull();
    expect(SHRINK_CONFIRM_WORD).toBe('IMPORT');
  });
});

describe('opening against the copy here', () => {
  it('calls an earlier backup of the vault older and imports nothing from it', async () => {
    const { result } = await restore({ version: 4, seed: 21, createdAt: FEB });
    const live = liveDigest();
    const older = pickBackup(host, { version: 4, seed: 21, createdAt: JAN });
    const opened = await openPhoneBackup(PICKED_BACKUP_URI, older.passphrase);
    expect(opened.check).toEqual({ status: 'older', vault: { id: result.vaultId, name: 'Family' }, desktopBackupCreatedAt: FEB });
    await expect(runDesktopImport(opened, { kind: 'add' })).rejects.toMatchObject({ code: 'invalid_format', message: 'Nothing to import.' });
    await expect(importPhoneBackup(PICKED_BACKUP_URI, older.passphrase)).resolves.toEqual({ vaultId: result.vaultId, skippedItems: 0 });
    expect(beginArgs()).toHaveLength(1);
    expect(liveDigest()).toBe(live);
  });

  it('replaces the vault with a later backup, keeping one snapshot of it, and asks for the word when it shrinks', async () => {
    const { result, backup: first } = await restore({ version: 3, seed: 22, createdAt: JAN, items: 20 });
    const later = pickBackup(host, { version: 4, seed: 22, createdAt: FEB });
    const opened = await openPhoneBackup(PICKED_BACKUP_URI, later.passphrase);
    expect(opened.check).toEqual({
      status: 'ready',
      target: { kind: 'replace', vault: { id: result.vaultId, name: 'Family' } },
      choices: [],
      desktopItems: first.expected.itemCount,
      desktopBackupCreatedAt: JAN,
    });
    expect(needsShrinkConfirm(opened.backupItems, first.expected.itemCount)).toBe(true);
    if (opened.check.status !== 'ready' || !opened.check.target) throw new Error('not ready');
    await expect(runDesktopImport(opened, opened.check.target)).resolves.toEqual({ vaultId: result.vaultId, skippedItems: 0 });
    expect(beginArgs()).toEqual([null, result.vaultId]);
    expect(countRows(result.vaultId)).toBe(later.expected.itemCount);
    expect(host.rows('SELECT count(*) AS n FROM vaults')).toEqual([{ n: 1 }]);
    expect(host.rows('SELECT backup_created_at AS at, manifest_hash AS hash FROM desktop_copies')).toEqual([{ at: FEB, hash: opened.hash }]);
    await expect(copyDetails(result.vaultId)).resolves.toEqual({ desktopItems: later.expected.itemCount, desktopBackupCreatedAt: FEB });
  });

  it('refuses to replace a vault with a backup of another vault', async () => {
    const { result } = await restore({ version: 4, seed: 23 });
    const live = liveDigest();
    const other = pickBackup(host, { version: 4, seed: 24 });
    const opened = await openPhoneBackup(PICKED_BACKUP_URI, other.passphrase);
    expect(opened.check).toMatchObject({ status: 'ready', target: { kind: 'add' } });
    const calls = host.calls.length;
    await expect(runDesktopImport(opened, { kind: 'replace', vault: { id: result.vaultId, name: 'Family' } })).rejects.toMatchObject({
      name: 'BackupError',
      code: 'invalid_format',
      message: 'This backup is from a different vault.',
    });
    expect(commands(calls)).toEqual([]);
    expect(liveDigest()).toBe(live);
    // Released: the same opened backup cannot be imported any more.
    await expect(runDesktopImport(opened, { kind: 'add' })).rejects.toMatchObject({ message: 'This backup is no longer available. Open it again.' });
  });

  it('lets the user choose for a backup without a vault id, and gives a replaced vault its id', async () => {
    await seedVaults([makeVault({ name: 'Work', salt: SALT, id: 'vault-w' }), makeVault({ name: 'Home', salt: SALT, id: 'vault-h' })]);
    const backup = pickBackup(host, { version: 2, seed: 25, vaultId: null, vaultName: 'Home' });
    const opened = await openPhoneBackup(PICKED_BACKUP_URI, backup.passphrase);
    expect(opened.check).toEqual({
      status: 'ready',
      target: null,
      choices: [
        { id: 'vault-h', name: 'Home' },
        { id: 'vault-w', name: 'Work' },
      ],
      desktopItems: null,
      desktopBackupCreatedAt: null,
    });
    await expect(runDesktopImport(opened, { kind: 'replace', vault: { id: 'vault-h', name: 'Home' } })).resolves.toEqual({ vaultId: 'vault-h', skippedItems: 0 });
    expect(host.rows('SELECT id, name FROM vaults ORDER BY name')).toEqual([
      { id: 'vault-h', name: 'Home' },
      { id: 'vault-w', name: 'Work' },
    ]);
    // The copy keeps the hash of the backup as it was opened, before the import gave it the id.
    host.pickFile(backup.bytes);
    await expect(openPhoneBackup(PICKED_BACKUP_URI, backup.passphrase)).resolves.toMatchObject({ check: { status: 'up-to-date', vault: { id: 'vault-h' } } });

    // As a new vault it gets a fresh id and a free name.
    const again = pickBackup(host, { version: 2, seed: 26, vaultId: null, vaultName: 'Home' });
    const added = await runDesktopImport(await openPhoneBackup(PICKED_BACKUP_URI, again.passphrase), { kind: 'add' });
    expect(added.vaultId).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(host.rows('SELECT name FROM vaults WHERE id = ?', added.vaultId)).toEqual([{ name: 'Home (2)' }]);
    expect(beginArgs()).toEqual([null, 'vault-h', 'new-vault']);
  });

  it('refuses a backup without a vault id that is older than the copy it would replace', async () => {
    const { result } = await restore({ version: 4, seed: 27, createdAt: FEB });
    const backup = pickBackup(host, { version: 4, seed: 28, vaultId: null, createdAt: JAN });
    const opened = await openPhoneBackup(PICKED_BACKUP_URI, backup.passphrase);
    const failure = runDesktopImport(opened, { kind: 'replace', vault: { id: result.vaultId, name: 'Family' } });
    await expect(failure).rejects.toBeInstanceOf(DesktopImportOlderError);
    await expect(failure).rejects.toMatchObject({ message: 'This backup is older than the desktop copy.', desktopBackupCreatedAt: FEB });
  });

  it('names an added vault after the free name', async () => {
    await seedVaults([makeVault({ name: 'Home', salt: SALT }), makeVault({ name: 'Home (2)', salt: SALT })]);
    const { result } = await restore({ version: 1, seed: 29, vaultName: 'Home' });
    expect(host.rows('SELECT name FROM vaults WHERE id = ?', result.vaultId)).toEqual([{ name: 'Home (3)' }]);
    expect(beginArgs()).toEqual([null, result.vaultId]);
  });
});

describe('an import that fails', () => {
  it('ends in a clash when the items already sit in another vault, and changes nothing', async () => {
    await restore({ version: 4, seed: 30 });
    const live = liveDigest();
    const clash = pickBackup(host, { version: 4, seed: 30, vaultId: 'f0f0f0f0-0000-4000-8000-000000000000' });
    const opened = await openPhoneBackup(PICKED_BACKUP_URI, clash.passphrase);
    expect(opened.check).toMatchObject({ status: 'ready', target: { kind: 'add' } });
    const failure = runDesktopImport(opened, { kind: 'add' });
    await expect(failure).rejects.toBeInstanceOf(DesktopImportClashError);
    await expect(failure).rejects.toMatchObject({ message: 'This backup holds items that are already in another vault on this computer.' });
    expect(host.importOpen).toBe(false);
    expect(host.staged.size).toBe(0);
    expect(liveDigest()).toBe(live);
  });

  it.each([
    ['db_exec', { code: 'sqlite', message: 'disk I/O error' }],
    ['import_stage_write', { code: 'io', message: 'No space left on device (os error 28)' }],
    ['db_run', { code: 'sqlite', message: 'database or disk is full' }],
    ['db_first', { code: 'sqlite', message: 'disk I/O error' }],
    ['db_import_commit', { code: 'io', message: 'Read-only file system (os error 30)' }],
  ])('aborts the session when %s fails, leaving the copy and the staging folder as they were', async (cmd, failure) => {
    await restore({ version: 4, seed: 31 });
    const live = liveDigest();
    const backup = pickBackup(host, { version: 4, seed: 32 });
    const opened = await openPhoneBackup(PICKED_BACKUP_URI, backup.passphrase);
    host.failNext(cmd, failure);
    await expect(runDesktopImport(opened, { kind: 'add' })).rejects.toMatchObject({ message: expect.stringContaining(failure.message) });
    expect(commands()).toContain('db_import_abort');
    expect(host.importOpen).toBe(false);
    expect(host.staged.size).toBe(0);
    expect(liveDigest()).toBe(live);
    await expect(runDesktopImport(opened, { kind: 'add' })).rejects.toMatchObject({ message: 'This backup is no longer available. Open it again.' });
  });

  it('words a failed staging write as a storage failure', async () => {
    const backup = pickBackup(host, { version: 2, seed: 33 });
    const opened = await openPhoneBackup(PICKED_BACKUP_URI, backup.passphrase);
    host.failNext('import_stage_write', { code: 'io', message: 'No space left on device (os error 28)' });
    await expect(runDesktopImport(opened, { kind: 'add' })).rejects.toThrow(
      'Import failed while writing files — not enough storage space may be available. Your existing data was not changed. (No space left on device (os error 28))',
    );
    expect(host.liveCopyExists).toBe(false);
  });

  it('passes on a begin the host refuses, having written nothing', async () => {
    const backup = pickBackup(host, { version: 4, seed: 34 });
    const opened = await openPhoneBackup(PICKED_BACKUP_URI, backup.passphrase);
    const refusal = { code: 'keyring-unavailable', message: 'The system keyring is locked.' };
    host.failNext('db_import_begin', refusal);
    await expect(runDesktopImport(opened, { kind: 'add' })).rejects.toMatchObject(refusal);
    expect(commands()).not.toContain('import_stage_write');
    expect(host.liveCopyExists).toBe(false);
  });

  it('refuses an import whose item count does not add up', async () => {
    const backup = pickBackup(host, { version: 3, seed: 35 });
    const opened = await openPhoneBackup(PICKED_BACKUP_URI, backup.passphrase);
    host.handle('db_first', ({ args }) => {
      const row = host.rows(args.sql as string, ...(args.params as (string | number | null)[]))[0] ?? null;
      return row && 'items' in row ? { items: Number(row.items) - 1 } : row;
    });
    await expect(runDesktopImport(opened, { kind: 'add' })).rejects.toMatchObject({
      name: 'BackupError',
      code: 'corrupt',
      message: 'The imported copy had the wrong number of items, so nothing was changed.',
    });
    expect(host.liveCopyExists).toBe(false);
    expect(host.staged.size).toBe(0);
  });

  it('passes on the host text when the picked file changes before the files are staged', async () => {
    const backup = pickBackup(host, { version: 4, seed: 36 });
    const opened = await openPhoneBackup(PICKED_BACKUP_URI, backup.passphrase);
    host.changePickedFile();
    await expect(runDesktopImport(opened, { kind: 'add' })).rejects.toThrow(HOST_TEXT.pickedChanged);
    expect(host.liveCopyExists).toBe(false);
  });
});

describe('a copy here that cannot be read, or is replaced whole', () => {
  it('restores over a copy no key opens, from an empty database that never reads it', async () => {
    await restore({ version: 4, seed: 40 });
    host.spoilLive('key-missing');
    const since = host.calls.length;
    const { backup, result } = await restore({ version: 4, seed: 41 });
    const begin = host.calls.slice(since).find((call) => call.cmd === 'db_import_begin');
    expect(begin?.args).toEqual({ snapshotFor: null, bytes: expect.any(Number), fresh: true });
    expect((begin?.args as { bytes: number }).bytes).toBeGreaterThan(backup.bytes.length / 2);
    expect(host.rows('SELECT id FROM vaults')).toEqual([{ id: result.vaultId }]);
    expect(countRows(result.vaultId)).toBe(backup.expected.itemCount);
  });

  it('takes a vault list it cannot read for no vault, never for a clash: the import starts afresh', async () => {
    const { result } = await restore({ version: 4, seed: 42, createdAt: JAN });
    host.handle('db_all', ({ args }) => {
      if (!host.importOpen && String(args.sql).includes('FROM vaults')) return rejectWith({ code: 'sqlite', message: 'database disk image is malformed' });
      return host.rows(args.sql as string, ...(args.params as (string | number | null)[]));
    });
    const later = pickBackup(host, { version: 4, seed: 42, createdAt: FEB });
    const opened = await openPhoneBackup(PICKED_BACKUP_URI, later.passphrase);
    expect(opened.check).toMatchObject({ status: 'ready', target: { kind: 'add' } });
    await expect(runDesktopImport(opened, { kind: 'add' })).resolves.toEqual({ vaultId: result.vaultId, skippedItems: 0 });
    expect(beginArgs().at(-1)).toBeNull();
    expect(beginFresh().at(-1)).toBe(true);
    expect(countRows(result.vaultId)).toBe(later.expected.itemCount);
  });

  it('replacing the only vault starts afresh; with another vault here the copy is kept and the vault deleted', async () => {
    const { result: family } = await restore({ version: 4, seed: 43, createdAt: JAN });
    await restore({ version: 4, seed: 43, createdAt: FEB });
    expect(beginArgs().slice(-1)).toEqual([family.vaultId]);
    expect(beginFresh().slice(-1)).toEqual([true]);

    const { result: other } = await restore({ version: 2, seed: 44 });
    expect(beginFresh().slice(-1)).toEqual([false]);
    await restore({ version: 4, seed: 43, createdAt: MAR });
    expect(beginArgs().slice(-1)).toEqual([family.vaultId]);
    expect(beginFresh().slice(-1)).toEqual([false]);
    expect(host.rows('SELECT id FROM vaults ORDER BY id').map((row) => row.id)).toEqual([family.vaultId, other.vaultId].sort());
  });
});

describe('progress', () => {
  it('counts each document or message once its file is staged, thumbnails aside, each count once, then reports the total', async () => {
    const backup = smallStreamBackup(['doc-1'], ['msg-1'], [
      ['doc-1', 'd'.repeat(STREAM_CHUNK_BYTES + 10)],
      ['msg-1', 'm'.repeat(20)],
      ['msg-1-thumb', 't'.repeat(5)],
    ]);
    host.pickFile(new Uint8Array(backup.bytes));
    const reports: [number, number][] = [];
    await importPhoneBackup(PICKED_BACKUP_URI, backup.passphrase, (done, total) => reports.push([done, total]));
    expect(reports).toEqual([
      [0, 2],
      [1, 2],
      [2, 2],
      [2, 2],
    ]);
  });

  it('reports only the final total for a version 1 to 3 backup', async () => {
    const backup = pickBackup(host, { version: 2, seed: 41 });
    const reports: [number, number][] = [];
    await importPhoneBackup(PICKED_BACKUP_URI, backup.passphrase, (done, total) => reports.push([done, total]));
    expect(reports).toEqual([[backup.expected.itemCount, backup.expected.itemCount]]);
  });
});

describe('storing files while the next ones are staged', () => {
  // The index of the first call that matches, or -1.
  const callIndex = (match: (call: (typeof host.calls)[number]) => boolean) => host.calls.findIndex(match);
  const documentsIn = (call: (typeof host.calls)[number]) =>
    call.cmd === 'db_run_batch'
      ? (call.args as { writes: { sql: string; params: JsonValue[] }[] }).writes.filter((w) => w.sql.startsWith('INSERT INTO documents')).map((w) => w.params[0])
      : [];

  it('inserts a row once its file is whole, before later files are staged, in manifest order whatever the payload order', async () => {
    // Each file large enough to go in a batch of its own.
    const frames = 'f'.repeat(BATCH_FILE_BYTES);
    const backup = smallStreamBackup(['doc-1', 'doc-2', 'doc-3'], ['msg-1'], [
      ['msg-1-thumb', 't'],
      ['doc-2', frames],
      ['doc-1', frames],
      ['msg-1', 'm'],
      ['doc-3', frames],
    ]);
    host.pickFile(new Uint8Array(backup.bytes));
    const { vaultId } = await importPhoneBackup(PICKED_BACKUP_URI, backup.passphrase);
    const batches = host.calls.map(documentsIn).filter((ids) => ids.length > 0);
    expect(batches).toEqual([['doc-1'], ['doc-2'], ['doc-3']]);
    const lastWrite = host.calls.map((call) => call.cmd).lastIndexOf('import_stage_write');
    expect(callIndex((call) => documentsIn(call).includes('doc-1'))).toBeLessThan(lastWrite);
    expect(host.rows('SELECT id FROM documents ORDER BY rowid').map((row) => row.id)).toEqual(['doc-1', 'doc-2', 'doc-3']);
    expect(host.rows('SELECT id, thumbnail_encrypted_path IS NOT NULL AS thumb FROM messages')).toEqual([{ id: 'msg-1', thumb: 1 }]);
    expect(countRows(vaultId)).toBe(4);
    expect(host.staged.size).toBe(0);
  });

  it('starts reading the files while the rows of the items before them go in', async () => {
    const { backup } = await restore({ version: 4, seed: 38, items: 2 * BATCH_ROWS, docMb: 1 });
    const begun = host.calls.findIndex((call) => call.cmd === 'db_import_begin');
    const after = host.calls.slice(begun);
    const credentialBatches = after.flatMap((call, at) =>
      call.cmd === 'db_run_batch' && (call.args as { writes: { sql: string }[] }).writes.some((w) => w.sql.startsWith('INSERT INTO credentials')) ? [at] : [],
    );
    expect(credentialBatches.length).toBeGreaterThan(1);
    expect(after.findIndex((call) => call.cmd === 'import_read')).toBeLessThan(credentialBatches.at(-1) as number);
    expect(host.rows('SELECT count(*) AS n FROM credentials')).toEqual([{ n: backup.expected.credentials.length }]);
  });

  it('stops staging before it aborts a session whose copy could not be readied', async () => {
    await restore({ version: 4, seed: 39, docMb: 2 });
    const live = liveDigest();
    const since = host.calls.length;
    const backup = pickBackup(host, { version: 4, seed: 45, docMb: 2 });
    const opened = await openPhoneBackup(PICKED_BACKUP_URI, backup.passphrase);
    // The staging's reads wait while the copy fails to take the schema.
    const releaseReads = host.pause('import_read');
    host.failNext('db_exec', { code: 'sqlite', message: 'disk I/O error' });
    let settled = false;
    const importing = runDesktopImport(opened, { kind: 'add' }).finally(() => (settled = true));
    importing.catch(() => {});
    while (!commands(since).includes('db_exec')) await new Promise((resolve) => setTimeout(resolve, 0));
    for (let turn = 0; turn < 50; turn++) await new Promise((resolve) => setTimeout(resolve, 0));
    expect(settled).toBe(false);
    expect(commands(since)).not.toContain('db_import_abort');
    releaseReads();
    await expect(importing).rejects.toMatchObject({ code: 'sqlite' });
    const sent = commands(since);
    expect(sent.slice(-1)).toEqual(['db_import_abort']);
    expect(sent).not.toContain('db_run_batch');
    expect(host.importOpen).toBe(false);
    expect(host.staged.size).toBe(0);
    expect(liveDigest()).toBe(live);
  });

  it.each([
    ['a damaged file wins over a clash found while staging', 'no-end', { name: 'BackupError', code: 'corrupt' }],
    ['a clash found while staging is told once staging is done', undefined, { name: 'DesktopImportClashError' }],
  ])('%s, and nothing changes', async (_case, fault, failure) => {
    await restore({ version: 4, seed: 37, docMb: 2 });
    const live = liveDigest();
    const since = host.calls.length;
    const clash = pickBackup(host, { version: 4, seed: 37, docMb: 2, vaultId: 'f0f0f0f0-0000-4000-8000-000000000000', fault });
    await expect(importPhoneBackup(PICKED_BACKUP_URI, clash.passphrase)).rejects.toMatchObject(failure);
    // The failed batch of rows was the last; the files were staged to the end all the same.
    const sent = host.calls.slice(since).map((call) => call.cmd);
    expect(sent.filter((cmd) => cmd === 'db_run_batch')).toHaveLength(1);
    expect(sent.lastIndexOf('import_stage_write')).toBeGreaterThan(sent.indexOf('db_run_batch'));
    expect(sent.slice(-1)).toEqual(['db_import_abort']);
    expect(host.importOpen).toBe(false);
    expect(host.staged.size).toBe(0);
    expect(liveDigest()).toBe(live);
  });
});

describe('closing an opened backup', () => {
  it('releases its stream, so the import reads nothing more of the file', async () => {
    const backup = pickBackup(host, { version: 4, seed: 42 });
    const opened = await openPhoneBackup(PICKED_BACKUP_URI, backup.passphrase);
    closeBackup(opened);
    closeBackup(opened);
    closeBackup(null);
    const calls = host.calls.length;
    await expect(runDesktopImport(opened, { kind: 'add' })).rejects.toMatchObject({
      code: 'invalid_format',
      message: 'This backup is no longer available. Open it again.',
    });
    expect(commands(calls)).not.toContain('import_read');
    expect(host.liveCopyExists).toBe(false);
  });
});
