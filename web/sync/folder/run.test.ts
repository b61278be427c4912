// Folder runs over folders the phone simulator writes, on the fake host's real SQLite: what a run
// brings, when it opens no import session, and every problem it can end with.

import { mkdirSync, readdirSync, readFileSync, renameSync, rmSync, statSync, symlinkSync, utimesSync, writeFileSync } from 'node:fs';
import { basename, join } from 'node:path';

import { loadPhoneState, payloadFiles } from '../../../tools/phone-sim/src/sync';
import { desktopMatches, dataKeyOf, linkDesktopVault, phoneRun, phoneVault, scratchFolder } from '../../test/syncFolders';
import { useFakeHost } from '../../test/fakeHost';
import { randomBytes } from '../../core/crypto';
import { setDEK, wipeDEK } from '../../core/dataKey/holder';
import { desktopImportCommands } from '../../core/database/desktopDatabase';
import { getVault } from '../../core/repositories/vaults';
import { unlockVault } from '../../core/vault/unlock';
import { getDatabase } from '../../core/database/handle';
import { deriveSyncKeys, getSyncVault, openFile, sealFile, SYNC_ROOT, type SyncRecord } from '../engine';
import { adoptNewPassword, runDesktopSync, unlinkDesktopFolder, type DesktopSyncOutcome, type SyncProblem } from './index';

jest.mock('../../core/host/ipc', () => jest.requireActual('../../test/fakeHost').fakeIpc);

const host = useFakeHost();
let folder: ReturnType<typeof scratchFolder>;
beforeEach(() => {
  folder = scratchFolder();
  jest.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => {
  wipeDEK();
  folder.cleanup();
  jest.restoreAllMocks();
});

// The phone's vault linked here as opening it from the folder leaves it, and unlocked.
async function linked(options: Parameters<typeof phoneRun>[1] = {}) {
  const written = phoneRun(folder, options);
  const vault = phoneVault(folder);
  const { token } = await linkDesktopVault(host, folder, vault);
  setDEK(dataKeyOf(vault));
  return { vault, token, written };
}

const begins = () => host.calls.filter((call) => call.cmd === 'db_import_begin').length;
const problemOf = (problem: SyncProblem): DesktopSyncOutcome => ({ ok: false, problem, changed: 0, waiting: 0 });
const syncTree = () => join(folder.dir, SYNC_ROOT);
const deviceFolders = (syncId: string) => readdirSync(join(syncTree(), syncId, 'devices')).map((id) => join(syncTree(), syncId, 'devices', id));

describe('a folder run', () => {
  it("brings the phone's vault and its changes, and opens no session when nothing is new", async () => {
    const { vault } = await linked();
    expect(await runDesktopSync(vault.vaultId)).toEqual({ ok: true, changed: vault.items.length, waiting: 0 });
    await desktopMatches(host, vault);

    const sessions = begins();
    expect(await runDesktopSync(vault.vaultId)).toEqual({ ok: true, changed: 0, waiting: 0 });
    expect(begins()).toBe(sessions);

    const changed = phoneRun(folder, { edit: 3, delete: 2, addDocs: 1 });
    expect(changed.added).toHaveLength(1);
    const now = phoneVault(folder);
    expect(await runDesktopSync(vault.vaultId)).toEqual({ ok: true, changed: 6, waiting: 0 });
    await desktopMatches(host, now);
    expect(host.staged.size).toBe(0);
    expect(host.importOpen).toBe(false);
    expect((await getSyncVault(vault.vaultId))?.lastFullSyncAt).not.toBeNull();
  });

  it('opens no session while one device lags behind another', async () => {
    // The lagging device was met before (its records are agreed) or only since it lags (they are not).
    for (const metBefore of [true, false]) {
      folder.cleanup();
      folder = scratchFolder();
      const first = phoneRun(folder, { device: 0, seed: metBefore ? 11 : 12 });
      if (metBefore) phoneRun(folder, { device: 1 });
      const vault = phoneVault(folder);
      await linkDesktopVault(host, folder, vault);
      setDEK(dataKeyOf(vault));
      if (metBefore) expect(await runDesktopSync(vault.vaultId)).toMatchObject({ ok: true, waiting: 0 });
      phoneRun(folder, { deviceId: first.deviceId, edit: 2, delete: 2 });
      if (!metBefore) phoneRun(folder, { device: 1 });
      phoneRun(folder, { deviceId: first.deviceId, edit: 2 });
      expect(await runDesktopSync(vault.vaultId)).toMatchObject({ ok: true, waiting: 0 });
      await desktopMatches(host, phoneVault(folder));

      const sessions = begins();
      expect(await runDesktopSync(vault.vaultId)).toEqual({ ok: true, changed: 0, waiting: 0 });
      expect(begins()).toBe(sessions);
      await desktopMatches(host, phoneVault(folder));
      wipeDEK();
    }
  });

  it('records a first run that found nothing, so that an emptied folder later reads as changed', async () => {
    const { vault } = await linked();
    // The phone has written its envelope, not yet its journal.
    for (const device of deviceFolders(vault.syncId)) for (const name of readdirSync(device)) if (name.startsWith('j-')) rmSync(join(device, name));
    expect(await runDesktopSync(vault.vaultId)).toEqual({ ok: true, changed: 0, waiting: 0 });
    expect((await getSyncVault(vault.vaultId))?.lastSyncAt).not.toBeNull();
    const sessions = begins();
    expect(await runDesktopSync(vault.vaultId)).toEqual({ ok: true, changed: 0, waiting: 0 });
    expect(begins()).toBe(sessions);

    rmSync(syncTree(), { recursive: true });
    expect(await runDesktopSync(vault.vaultId)).toEqual(problemOf('folder_changed'));
  });

  it('leaves an item whose payload is missing waiting, and brings it once it arrives', async () => {
    const { vault, written } = await linked({ faults: ['blob-missing'] });
    const late = written.runs[0]?.blobFaultItem as string;
    expect(await runDesktopSync(vault.vaultId)).toEqual({ ok: true, changed: vault.items.length - 1, waiting: 1 });
    await desktopMatches(host, vault, (item) => item.key !== late);
    expect(host.staged.size).toBe(0);

    phoneRun(folder);
    expect(await runDesktopSync(vault.vaultId)).toEqual({ ok: true, changed: 1, waiting: 0 });
    await desktopMatches(host, vault);
  });

  it('passes over entries that lead out of the folder like files of another program, and brings the rest', async () => {
    const { vault } = await linked();
    expect((await runDesktopSync(vault.vaultId)).ok).toBe(true);
    const outside = join(folder.dir, '..', 'outside');
    mkdirSync(outside);
    const linkOut = (path: string, name: string) => {
      renameSync(path, join(outside, name));
      symlinkSync(join(outside, name), path);
    };
    // What the entries lead to would bring a document each, were it read.
    const journaled = phoneRun(folder, { addDocs: 1 });
    const [device] = deviceFolders(vault.syncId);
    linkOut(join(device as string, `j-${String(journaled.runs[0]?.journal).padStart(10, '0')}.bd`), 'journal');
    const paid = phoneRun(folder, { addDocs: 1 });
    const [payload] = payloadFiles(loadPhoneState(folder.state) as NonNullable<ReturnType<typeof loadPhoneState>>, folder.dir, paid.added[0] as string);
    linkOut(payload as string, 'payload');
    const stranger = join(syncTree(), vault.syncId, 'devices', 'd'.repeat(32));
    mkdirSync(stranger);
    symlinkSync(join(outside, 'journal'), join(stranger, 'vault.bd'));
    symlinkSync(join(outside, 'journal'), join(stranger, 'j-0000000001.bd'));
    const edited = phoneRun(folder, { edit: 1 });

    // The journal and the payload wait; the edit comes.
    expect(await runDesktopSync(vault.vaultId)).toEqual({ ok: true, changed: 1, waiting: 3 });
    const away = [journaled.added[0], paid.added[0]] as string[];
    await desktopMatches(host, phoneVault(folder), (item) => !away.includes(item.key));
    expect(host.rows('SELECT id FROM documents WHERE id IN (?, ?)', ...away.map((key) => key.split('/')[1] as string))).toEqual([]);
    expect(edited.edited).toHaveLength(1);
    expect(host.staged.size).toBe(0);
  });

  it('counts a device folder of many empty files as waiting without reading them, also when nothing else changed', async () => {
    const { vault } = await linked();
    const [device] = deviceFolders(vault.syncId) as [string];
    const empties = Array.from({ length: 2_000 }, (_, i) => join(device, `j-${String(i + 2).padStart(10, '0')}.bd`));
    for (const path of empties) writeFileSync(path, '');
    const paths = new Set(empties);
    const readsOfEmpties = () => host.calls.filter((call) => call.cmd.startsWith('sync_folder_read') && paths.has(join(folder.dir, String((call.args as { path?: unknown }).path)))).length;
    const sessions = begins();
    expect(await runDesktopSync(vault.vaultId)).toEqual({ ok: true, changed: vault.items.length, waiting: 2_000 });
    expect(await runDesktopSync(vault.vaultId)).toEqual({ ok: true, changed: 0, waiting: 2_000 });
    expect(begins()).toBe(sessions + 1);
    expect(readsOfEmpties()).toBe(0);

    // One of them came down with bytes that are no journal of this device: it is read, and waits.
    writeFileSync(empties[7] as string, 'not sealed');
    expect(await runDesktopSync(vault.vaultId)).toEqual({ ok: true, changed: 0, waiting: 2_000 });
    expect(readsOfEmpties()).toBe(1);
    await desktopMatches(host, vault);
  });

  // A cloud drive can leave its placeholder (".<name>.icloud", listed under the file's own name with
  // no bytes) beside the file once that came down.
  const placeholderCases: [string, (device: string) => Promise<{ changed: number; waiting: number }>][] = [
    [
      'a journal that came down beside its placeholder is read',
      async (device) => {
        const journal = phoneRun(folder, { edit: 1, addDocs: 1 }).runs[0]?.journal as number;
        writeFileSync(join(device, `.j-${String(journal).padStart(10, '0')}.bd.icloud`), '');
        return { changed: 2, waiting: 0 };
      },
    ],
    [
      'a snapshot that came down beside its placeholder is read',
      async (device) => {
        let snapshot: number | null = null;
        const edited = new Set<string>();
        for (let run = 0; snapshot === null && run < 30; run++) {
          const written = phoneRun(folder, { edit: 1 });
          for (const key of written.edited) edited.add(key);
          snapshot = written.runs[0]?.snapshot ?? null;
        }
        expect(readdirSync(device).filter((name) => name.startsWith('j-'))).toEqual([]);
        writeFileSync(join(device, `.s-${String(snapshot).padStart(10, '0')}.bd.icloud`), '');
        return { changed: edited.size, waiting: 0 };
      },
    ],
    [
      'a placeholder beside an empty file of its name waits once',
      async (device) => {
        writeFileSync(join(device, 'j-0000000002.bd'), '');
        writeFileSync(join(device, '.j-0000000002.bd.icloud'), '');
        return { changed: 0, waiting: 1 };
      },
    ],
  ];

  it.each(placeholderCases)('%s', async (_what, leave) => {
    const { vault } = await linked();
    expect(await runDesktopSync(vault.vaultId)).toEqual({ ok: true, changed: vault.items.length, waiting: 0 });
    const [device] = deviceFolders(vault.syncId) as [string];
    const expected = await leave(device);
    expect(await runDesktopSync(vault.vaultId)).toEqual({ ok: true, ...expected });
    await desktopMatches(host, phoneVault(folder));
    // The same again from the note the run left, and from a fresh read after an unlock.
    expect(await runDesktopSync(vault.vaultId)).toEqual({ ok: true, changed: 0, waiting: expected.waiting });
    wipeDEK();
    setDEK(dataKeyOf(vault));
    expect(await runDesktopSync(vault.vaultId)).toEqual({ ok: true, changed: 0, waiting: expected.waiting });
  });

  it('opens a large journal again only once its bytes changed or the vault was locked since', async () => {
    const { vault } = await linked({ items: 300 });
    const [device] = deviceFolders(vault.syncId);
    const first = join(device as string, 'j-0000000001.bd');
    expect(statSync(first).size).toBeGreaterThan(64 * 1024);
    // A read of it begins with its first piece, in a message.
    const readsOfFirst = () =>
      host.calls.filter((call) => {
        const { path, offset } = call.args as { path?: unknown; offset?: unknown };
        return call.cmd === 'sync_folder_read' && String(path).endsWith('/j-0000000001.bd') && !offset;
      }).length;
    expect(await runDesktopSync(vault.vaultId)).toEqual({ ok: true, changed: vault.items.length, waiting: 0 });
    expect(readsOfFirst()).toBe(1);

    phoneRun(folder, { edit: 2 });
    expect(await runDesktopSync(vault.vaultId)).toEqual({ ok: true, changed: 2, waiting: 0 });
    expect(readsOfFirst()).toBe(1);
    await desktopMatches(host, phoneVault(folder));

    // The same size, other bytes: read again, and it no longer opens.
    const bytes = readFileSync(first);
    bytes[bytes.length - 1] = (bytes[bytes.length - 1] as number) ^ 1;
    writeFileSync(first, bytes);
    expect(await runDesktopSync(vault.vaultId)).toEqual({ ok: true, changed: 0, waiting: 1 });
    expect(readsOfFirst()).toBe(2);

    bytes[bytes.length - 1] = (bytes[bytes.length - 1] as number) ^ 1;
    writeFileSync(first, bytes);
    expect(await runDesktopSync(vault.vaultId)).toEqual({ ok: true, changed: 0, waiting: 0 });
    expect(await runDesktopSync(vault.vaultId)).toEqual({ ok: true, changed: 0, waiting: 0 });
    expect(readsOfFirst()).toBe(3);
    wipeDEK();
    setDEK(dataKeyOf(vault));
    expect(await runDesktopSync(vault.vaultId)).toEqual({ ok: true, changed: 0, waiting: 0 });
    expect(readsOfFirst()).toBe(4);
  });

  it('finds an unchanged folder after an unlock without opening a file, and still sees a journal sealed again in the same second', async () => {
    const { vault } = await linked({ items: 40 });
    expect(await runDesktopSync(vault.vaultId)).toMatchObject({ ok: true, waiting: 0 });
    expect(await runDesktopSync(vault.vaultId)).toEqual({ ok: true, changed: 0, waiting: 0 });
    const unlockedAgain = async () => {
      wipeDEK();
      setDEK(dataKeyOf(vault));
      const from = host.calls.length;
      const outcome = await runDesktopSync(vault.vaultId);
      return { outcome, revisionsRead: host.calls.slice(from).some((call) => JSON.stringify(call.args).includes('FROM sync_items')) };
    };
    expect(await unlockedAgain()).toEqual({ outcome: { ok: true, changed: 0, waiting: 0 }, revisionsRead: false });

    // The phone seals the journal again with one record at a later revision and another label, all
    // of the same lengths, and the file keeps its size and time.
    const [device] = deviceFolders(vault.syncId) as [string];
    const journal = join(device, 'j-0000000001.bd');
    const keys = await deriveSyncKeys(dataKeyOf(vault));
    const records = (await openFile(keys, 'journal', vault.syncId, basename(device), 1, readFileSync(journal))) as SyncRecord[];
    const edited = records.find((record) => record.kind === 'credentials' && !record.deleted) as SyncRecord & { row: { label: string } };
    const counter = Number(edited.rev.slice(14, 24)) + 1;
    edited.rev = `${edited.rev.slice(0, 14)}${String(counter).padStart(10, '0')}${edited.rev.slice(24)}`;
    edited.row.label = edited.row.label.replace(/^./, (first) => (first === 'Z' ? 'Y' : 'Z'));
    const { size, atime, mtime } = statSync(journal);
    writeFileSync(journal, await sealFile(keys, 'journal', vault.syncId, basename(device), 1, records));
    utimesSync(journal, atime, mtime);
    const written = statSync(journal);
    expect({ size: written.size, ms: Math.round(written.mtimeMs) }).toEqual({ size, ms: Math.round(mtime.getTime()) });

    expect(await unlockedAgain()).toEqual({ outcome: { ok: true, changed: 1, waiting: 0 }, revisionsRead: true });
    expect(host.rows('SELECT label FROM credentials WHERE id = ?', edited.itemId)).toEqual([{ label: edited.row.label }]);
    expect(await runDesktopSync(vault.vaultId)).toEqual({ ok: true, changed: 0, waiting: 0 });
    expect(await unlockedAgain()).toEqual({ outcome: { ok: true, changed: 0, waiting: 0 }, revisionsRead: false });
  });

  it('takes up what another import changed in the vault since the last run, though the folder is as it was', async () => {
    const { vault } = await linked();
    expect(await runDesktopSync(vault.vaultId)).toMatchObject({ ok: true, waiting: 0 });
    expect(await runDesktopSync(vault.vaultId)).toEqual({ ok: true, changed: 0, waiting: 0 });
    const removed = vault.items.find((item) => item.kind === 'credentials' && !item.deleted) as (typeof vault.items)[number];
    await desktopImportCommands.begin(vault.vaultId);
    await (await getDatabase()).runAsync('DELETE FROM credentials WHERE id = ?', removed.itemId);
    await desktopImportCommands.commit();
    expect(await runDesktopSync(vault.vaultId)).toEqual({ ok: true, changed: 1, waiting: 0 });
    await desktopMatches(host, vault);
  });

  it('does not go by a run that read the writes of another import that was then aborted', async () => {
    const { vault } = await linked();
    expect(await runDesktopSync(vault.vaultId)).toMatchObject({ ok: true, waiting: 0 });
    const edited = phoneRun(folder, { edit: 1 }).edited[0] as string;
    const taken = phoneVault(folder).items.find((item) => item.key === edited) as (typeof vault.items)[number];
    // Another import holds the phone's new revision, and the run reads it there.
    await desktopImportCommands.begin(vault.vaultId);
    await (await getDatabase()).runAsync('UPDATE sync_items SET rev = ? WHERE vault_id = ? AND kind = ? AND item_id = ?', taken.rev, vault.vaultId, taken.kind, taken.itemId);
    expect(await runDesktopSync(vault.vaultId)).toEqual({ ok: true, changed: 0, waiting: 0 });
    await desktopImportCommands.abort();
    expect(await runDesktopSync(vault.vaultId)).toEqual({ ok: true, changed: 1, waiting: 0 });
    await desktopMatches(host, phoneVault(folder));
  });

  it('shares one run between calls made while it runs', async () => {
    const { vault } = await linked();
    const first = runDesktopSync(vault.vaultId);
    const second = runDesktopSync(vault.vaultId);
    expect(second).toBe(first);
    expect((await first).changed).toBe(vault.items.length);
    expect(begins()).toBe(2); // linking, then the one run
    const later = runDesktopSync(vault.vaultId);
    expect(later).not.toBe(first);
    expect(await later).toEqual({ ok: true, changed: 0, waiting: 0 });
  });

  it('ends "locked" when the vault locks in the middle, with the copy as it was and nothing staged', async () => {
    const { vault } = await linked();
    const before = host.liveCopyBytes;
    const release = host.pause('sync_folder_copy_out');
    const run = runDesktopSync(vault.vaultId);
    await waitFor(() => host.calls.some((call) => call.cmd === 'sync_folder_copy_out'));
    expect(host.importOpen).toBe(true);
    wipeDEK();
    release();
    expect(await run).toEqual(problemOf('locked'));
    expect(host.importOpen).toBe(false);
    expect(host.liveCopyBytes).toEqual(before);
    expect(host.staged.size).toBe(0);
  });
});

describe('the problems of a run', () => {
  type Setup = (vault: ReturnType<typeof phoneVault>, token: string) => void | Promise<void>;
  const cases: [SyncProblem, string, Setup][] = [
    ['not_set_up', 'a vault whose folder was unlinked', async (vault) => unlinkDesktopFolder(vault.vaultId)],
    ['locked', 'a locked vault', () => wipeDEK()],
    ['locked', 'a held key that does not open this vault', () => setDEK(randomBytes(32))],
    ['folder_missing', 'a folder that was moved', () => renameSync(folder.dir, `${folder.dir}-moved`)],
    ['no_access', 'a folder the host no longer remembers', (_vault, token) => void host.folders.delete(token)],
    ['waiting_files', 'a vault never synced whose envelopes have not arrived', (vault) => deviceFolders(vault.syncId).forEach((d) => rmSync(join(d, 'vault.bd')))],
    ['needs_update', 'one device of a newer program beside a readable one', () => void phoneRun(folder, { device: 1, faults: ['envelope-v2'] })],
    ['needs_update', 'only envelopes of a newer program', () => void phoneRun(folder, { faults: ['envelope-v2'] })],
    ['tampered', 'an envelope whose MAC is wrong', () => void phoneRun(folder, { faults: ['mac'] })],
    ['failed', 'a listing the host fails', () => host.failNext('sync_folder_list', 'failed')],
    [
      'failed',
      'another import session open',
      async () => {
        phoneRun(folder, { edit: 1 });
        await desktopImportCommands.begin(null);
      },
    ],
  ];

  it.each(cases)('%s: %s', async (expected, _what, setup) => {
    const { vault, token } = await linked();
    const before = host.liveCopyBytes;
    const sessions = begins();
    await setup(vault, token);
    expect(await runDesktopSync(vault.vaultId)).toEqual(problemOf(expected));
    if (expected !== 'not_set_up') {
      expect(host.liveCopyBytes).toEqual(before);
      if (expected !== 'failed') expect(begins()).toBe(sessions);
    }
  });

  it('a folder emptied after the vault synced: folder_changed', async () => {
    const { vault } = await linked();
    expect((await runDesktopSync(vault.vaultId)).ok).toBe(true);
    rmSync(syncTree(), { recursive: true });
    expect(await runDesktopSync(vault.vaultId)).toEqual(problemOf('folder_changed'));
  });

  it('password_changed hands over the newer envelope; the new password is adopted and syncing goes on', async () => {
    const { vault } = await linked();
    expect((await runDesktopSync(vault.vaultId)).ok).toBe(true);
    phoneRun(folder, { password: 'a new master password', edit: 1 });
    const before = host.liveCopyBytes;
    const outcome = await runDesktopSync(vault.vaultId);
    expect(outcome).toMatchObject(problemOf('password_changed'));
    expect(outcome.passwordChanged?.counter).toBe(1);
    expect(host.liveCopyBytes).toEqual(before);

    const envelope = outcome.passwordChanged as NonNullable<DesktopSyncOutcome['passwordChanged']>;
    await expect(adoptNewPassword(vault.vaultId, envelope, 'the old one')).rejects.toMatchObject({ name: 'EnvelopeError', code: 'wrong_password' });
    expect(host.liveCopyBytes).toEqual(before);
    await adoptNewPassword(vault.vaultId, envelope, 'a new master password');
    expect(await runDesktopSync(vault.vaultId)).toEqual({ ok: true, changed: 1, waiting: 0 });
    await desktopMatches(host, phoneVault(folder));

    const row = await getVault(vault.vaultId);
    expect(row.salt).toBe(envelope.kdf.salt);
    wipeDEK();
    await expect(unlockVault(row, vault.masterPassword)).rejects.toThrow();
    await unlockVault(row, 'a new master password');
    // Five password derivations of 600,000 rounds: slow on a busy machine.
  }, 120_000);
});

async function waitFor(check: () => boolean): Promise<void> {
  for (let i = 0; i < 2000 && !check(); i++) await new Promise((resolve) => setTimeout(resolve, 10));
  expect(check()).toBe(true);
}
