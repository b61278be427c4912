// Opening a vault from a folder the phone simulator wrote, through the fake host's folder dialog, and
// linking a vault already here to a folder.

import { readdirSync, rmSync } from 'node:fs';
import { join } from 'node:path';

import { dataKeyOf, desktopMatches, phoneRun, phoneVault, scratchFolder } from '../../test/syncFolders';
import { useFakeHost } from '../../test/fakeHost';
import { setDEK, wipeDEK } from '../../core/dataKey/holder';
import { getSyncVault, SYNC_ROOT } from '../engine';
import { inImportSession } from './session';
import { shellSyncDeps } from './deps';
import { FolderWriteRefused, linkDesktopFolder, openDesktopVaultFromFolder, readOnlyFolder, runDesktopSync } from './index';
import { createLinkedVaultRow } from '../engine/store';
import { getDatabase } from '../../core/database/handle';

jest.mock('../../core/host/ipc', () => jest.requireActual('../../test/fakeHost').fakeIpc);

const host = useFakeHost();
let folder: ReturnType<typeof scratchFolder>;
beforeEach(() => {
  folder = scratchFolder();
});
afterEach(() => {
  wipeDEK();
  folder.cleanup();
  jest.restoreAllMocks();
});

const PASSWORD = 'correct horse battery staple';
const deviceFolders = (syncId: string) => readdirSync(join(folder.dir, SYNC_ROOT, syncId, 'devices')).map((id) => join(folder.dir, SYNC_ROOT, syncId, 'devices', id));

function open(password: string) {
  host.nextFolderPick = folder.dir;
  return openDesktopVaultFromFolder(password);
}

describe('opening a vault from a folder', () => {
  it('adds the vault linked to the folder; its items come with the first run; it cannot be added twice', async () => {
    phoneRun(folder, { vaultName: 'Our family' });
    const vault = phoneVault(folder);
    // The data key the password opened comes with it, so the vault need not ask for the password again.
    expect(await open(PASSWORD)).toEqual({ status: 'opened', vaultId: vault.vaultId, name: 'Our family', dataKey: dataKeyOf(vault) });
    expect(host.importOpen).toBe(false);
    expect(await getSyncVault(vault.vaultId)).toMatchObject({ enabled: true, syncId: vault.syncId, folderToken: [...host.folders][0], envelopeCounter: 0 });

    setDEK(dataKeyOf(vault));
    expect(await runDesktopSync(vault.vaultId)).toEqual({ ok: true, changed: vault.items.length, waiting: 0 });
    await desktopMatches(host, vault);

    const before = host.liveCopyBytes;
    await expect(open(PASSWORD)).rejects.toMatchObject({ name: 'OpenFromFolderError', code: 'already_here', message: 'already_here' });
    expect(host.liveCopyBytes).toEqual(before);
    expect(host.snapshots.at(-1)).toMatch(/^new-vault-/);
  });

  it('says so when the dialog is cancelled, the folder holds no vault, or only vaults of a newer program', async () => {
    host.nextFolderPick = null;
    expect(await openDesktopVaultFromFolder(PASSWORD)).toEqual({ status: 'cancelled' });
    phoneRun(folder);
    rmSync(join(folder.dir, SYNC_ROOT), { recursive: true });
    expect(await open(PASSWORD)).toEqual({ status: 'empty' });
    phoneRun(folder, { faults: ['envelope-v2'] });
    await expect(open(PASSWORD)).rejects.toMatchObject({ code: 'needs_update' });
    expect(host.calls.filter((call) => call.cmd === 'db_import_begin')).toHaveLength(0);
  });

  it('names a vault whose devices wrote no readable name "Bryndlemar vault"', async () => {
    phoneRun(folder);
    for (const device of deviceFolders(phoneVault(folder).syncId)) rmSync(join(device, 'device.bd'));
    expect(await open(PASSWORD)).toMatchObject({ status: 'opened', name: 'Bryndlemar vault' });
  });

  it('refuses a tampered envelope that the password opens', async () => {
    phoneRun(folder, { faults: ['mac'] });
    await expect(open(PASSWORD)).rejects.toMatchObject({ code: 'tampered' });
    expect(host.liveCopyExists).toBe(false);
  });

  it('takes the password of the newest envelope only, trying at most four, newest first', async () => {
    // Five devices, each with the password as it was when it last wrote: counters 0 to 4.
    phoneRun(folder, { device: 0 });
    for (let n = 1; n <= 4; n++) phoneRun(folder, { device: n, password: `password ${n}` });
    const derive = jest.spyOn(globalThis.crypto.subtle, 'deriveBits');
    // The oldest password still opens the oldest envelope's key, but it is no longer the password.
    await expect(open(PASSWORD)).rejects.toMatchObject({ code: 'wrong_password' });
    expect(derive).toHaveBeenCalledTimes(4);
    derive.mockClear();
    // Right for an older envelope than the newest: refused, since the newest wraps the key anew.
    await expect(open('password 3')).rejects.toMatchObject({ code: 'wrong_password' });
    expect(derive).toHaveBeenCalledTimes(2);
    expect(host.liveCopyExists).toBe(false);
    derive.mockClear();
    expect(await open('password 4')).toMatchObject({ status: 'opened', vaultId: phoneVault(folder).vaultId });
    expect(derive).toHaveBeenCalledTimes(1);
  });

  it('opens the second of two vaults in the folder when the password fits it', async () => {
    const states = [folder.state, join(folder.dir, '..', 'second.json')];
    phoneRun(folder, { seed: 31 });
    phoneRun({ dir: folder.dir, state: states[1] as string }, { seed: 32, vaultName: 'Work' });
    const work = phoneVault({ state: states[1] as string });
    expect(work.masterPassword).toBe(PASSWORD);
    phoneRun({ dir: folder.dir, state: states[1] as string }, { password: 'work password' });
    expect(await open('work password')).toMatchObject({ status: 'opened', vaultId: work.vaultId, name: 'Work' });
    expect(await open(PASSWORD)).toMatchObject({ status: 'opened', vaultId: phoneVault(folder).vaultId });
  });
});

describe('linking a folder', () => {
  // A vault already on this computer (restored from a backup) under the phone's vault id, holding one
  // older version of a phone's note and one note the phone does not have.
  async function vaultHere() {
    phoneRun(folder);
    const vault = phoneVault(folder);
    const note = vault.items.find((item) => item.kind === 'notes' && !item.deleted) as (typeof vault.items)[number];
    await inImportSession(shellSyncDeps.session, null, async () => {
      await createLinkedVaultRow({ id: vault.vaultId, name: 'Restored', salt: vault.salt, wrappedDek: vault.wrappedDek, verificationToken: vault.verificationToken });
      const db = await getDatabase();
      const row = note.row as Record<string, string | number | null>;
      const insert = 'INSERT INTO notes (id, vault_id, title, encrypted_body, category, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?)';
      await db.runAsync(insert, row.id, vault.vaultId, 'Old title', row.encrypted_body, row.category, row.created_at, row.updated_at);
      await db.runAsync(insert, 'desktop-only-note', vault.vaultId, 'Kept', row.encrypted_body, null, row.created_at, row.updated_at);
    });
    setDEK(dataKeyOf(vault));
    return { vault, note };
  }

  it("links the vault and takes the phone's version of what both hold", async () => {
    const { vault, note } = await vaultHere();
    host.nextFolderPick = folder.dir;
    expect(await linkDesktopFolder(vault.vaultId)).toEqual({ status: 'linked', outcome: { ok: true, changed: vault.items.length, waiting: 0 } });
    await desktopMatches(host, vault);
    expect(host.rows('SELECT title FROM notes WHERE id = ?', note.itemId)).toEqual([{ title: note.row?.title }]);
    expect(host.rows('SELECT title FROM notes WHERE id = ?', 'desktop-only-note')).toEqual([{ title: 'Kept' }]);
  });

  it('says when the dialog was cancelled, the folder lacks this vault, or needs a newer program', async () => {
    const { vault } = await vaultHere();
    host.nextFolderPick = null;
    expect(await linkDesktopFolder(vault.vaultId)).toEqual({ status: 'cancelled' });
    const other = scratchFolder();
    try {
      phoneRun(other, { seed: 41 });
      host.nextFolderPick = other.dir;
      expect(await linkDesktopFolder(vault.vaultId)).toEqual({ status: 'not_here' });
      phoneRun(other, { faults: ['envelope-v2'] });
      host.nextFolderPick = other.dir;
      expect(await linkDesktopFolder(vault.vaultId)).toEqual({ status: 'needs_update' });
    } finally {
      other.cleanup();
    }
    expect((await getSyncVault(vault.vaultId))?.enabled).toBe(false);
  });
});

it('the desktop never writes to a sync folder', async () => {
  const reader = readOnlyFolder(
    async () => [],
    async () => null,
  );
  for (const write of [reader.copyIn, reader.copyOut, reader.writeAtomic, reader.makeFolder, reader.remove]) {
    await expect(write('Bryndlemar Sync/x')).rejects.toEqual(new FolderWriteRefused());
  }
  await expect(write()).rejects.toMatchObject({ name: 'FolderWriteRefused', message: 'The desktop never writes to the sync folder.' });

  async function write() {
    const store = shellSyncDeps.blobs('/nowhere', {} as never, 'x');
    return store.duplicate('documents', 'encrypted_file_path', 'stored', 'copy');
  }
});
