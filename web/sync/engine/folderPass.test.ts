// Folders the phone simulator writes with its own code, read and passed by the engine into the fake
// host's real SQLite, then every item compared with what the phone holds.

import { readdirSync } from 'node:fs';
import { join } from 'node:path';

import { useFakeHost } from '../../test/fakeHost';
import { desktopMatches, desktopPass, linkDesktopVault, phoneRun, phoneVault, scratchFolder } from '../../test/syncFolders';
import { checkKnownRecords, deriveSyncKeys, peersAreCurrent, readPeers, SYNC_ROOT, wipeSyncKeys } from './index';
import { hostFolderReader } from './hostFolder';
import { toByteArray } from '../../core/crypto';

jest.mock('../../core/host/ipc', () => jest.requireActual('../../test/fakeHost').fakeIpc);

const host = useFakeHost();
let folder: ReturnType<typeof scratchFolder>;
beforeEach(() => {
  folder = scratchFolder();
});
afterEach(() => folder.cleanup());

async function peersOf(vault: ReturnType<typeof phoneVault>, token: string) {
  const keys = await deriveSyncKeys(toByteArray(vault.dek));
  try {
    return (await readPeers(hostFolderReader(token), keys, vault.syncId, null)).peers;
  } finally {
    wipeSyncKeys(keys);
  }
}

async function firstPass() {
  const written = phoneRun(folder);
  const vault = phoneVault(folder);
  const { token } = await linkDesktopVault(host, folder, vault);
  const result = await desktopPass(vault, token);
  return { written, vault, token, result };
}

describe('a folder pass', () => {
  it('brings every item of a new folder, then finds nothing to do', async () => {
    const { vault, token, result } = await firstPass();
    expect(result).toMatchObject({ applied: vault.items.length, waiting: 0, folderWaiting: 0, failedPeers: [], publish: [], conflictCopies: 0 });
    await desktopMatches(host, vault);
    const again = await desktopPass(vault, token);
    expect(again).toMatchObject({ applied: 0, waiting: 0 });
    expect(await peersAreCurrent(vault.vaultId, await peersOf(vault, token))).toBe(true);
    phoneRun(folder, { edit: 1 });
    expect(await peersAreCurrent(vault.vaultId, await peersOf(vault, token))).toBe(false);
  });

  it('takes edits, deletes and revivals made between runs', async () => {
    const { token } = await firstPass();
    const second = phoneRun(folder, { edit: 6, delete: 3 });
    let vault = phoneVault(folder);
    expect(await desktopPass(vault, token)).toMatchObject({ applied: 9, waiting: 0 });
    await desktopMatches(host, vault);

    const third = phoneRun(folder, { revive: 2, edit: 1 });
    expect(third.revived).toEqual(second.deleted.slice().sort().slice(0, 2));
    vault = phoneVault(folder);
    expect(await desktopPass(vault, token)).toMatchObject({ applied: 3, waiting: 0 });
    await desktopMatches(host, vault);
  });

  it('reads a compacted device from its snapshot', async () => {
    const { token } = await firstPass();
    // The first journal and 20 more: the device holds more than 20 and compacts into one snapshot.
    const written = phoneRun(folder, { edit: 1, runs: 20 });
    expect(written.runs.map((run) => run.snapshot)).toEqual([...new Array(19).fill(null), 21]);
    const vault = phoneVault(folder);
    const deviceFolder = join(folder.dir, SYNC_ROOT, vault.syncId, 'devices', written.deviceId);
    expect(readdirSync(deviceFolder).sort()).toEqual(['device.bd', 's-0000000021.bd', 'vault.bd']);
    expect(await desktopPass(vault, token)).toMatchObject({ waiting: 0, folderWaiting: 0 });
    await desktopMatches(host, vault);
  });

  it('merges two devices in order of their ids and never goes back to a lagging device', async () => {
    // Two devices of the phone's vault: the one whose id sorts first changes things, the other lags.
    phoneRun(folder, { device: 0 });
    const ids = [phoneRun(folder, { device: 0 }).deviceId, phoneRun(folder, { device: 1 }).deviceId];
    const [first, lagging] = [...ids].sort() as [string, string];
    const vault0 = phoneVault(folder);
    const { token } = await linkDesktopVault(host, folder, vault0);
    expect(await desktopPass(vault0, token)).toMatchObject({ applied: vault0.items.length, waiting: 0 });

    const changed = phoneRun(folder, { deviceId: first, edit: 2, delete: 2 });
    const vault = phoneVault(folder);
    const result = await desktopPass(vault, token);
    expect(result).toMatchObject({ applied: 4, waiting: 0, failedPeers: [] });
    await desktopMatches(host, vault);
    const newest = [...changed.edited, ...changed.deleted].map((key) => vault.items.find((item) => item.key === key)?.rev as string).sort().at(-1) as string;
    const [clock] = host.rows('SELECT clock FROM sync_vaults WHERE vault_id = ?', vault.vaultId);
    expect(String(clock?.clock) > newest).toBe(true);
    // The lagging device still shows the old versions; once it catches up nothing changes.
    expect(lagging > first).toBe(true);
    expect(await desktopPass(vault, token)).toMatchObject({ applied: 0 });
    phoneRun(folder, { deviceId: lagging });
    expect(await desktopPass(vault, token)).toMatchObject({ applied: 0, waiting: 0 });
    await desktopMatches(host, vault);
  });

  it('plans with the revisions read just before the pass only while nothing was committed since', async () => {
    const { token } = await firstPass();
    // Reads of every item's revision (the list of written items names their kinds).
    const fullLists = () =>
      host.calls.filter((call) => {
        const sql = String((call.args as { sql?: unknown }).sql);
        return call.cmd === 'db_all' && sql.includes('LEFT JOIN sync_conflicts') && !sql.includes('AND s.kind');
      }).length;
    phoneRun(folder, { edit: 2 });
    let vault = phoneVault(folder);
    const fresh = await checkKnownRecords(vault.vaultId, await peersOf(vault, token));
    expect(fresh.settled).toBe(false);
    const before = fullLists();
    expect(await desktopPass(vault, token, null, fresh.reads)).toMatchObject({ applied: 2, waiting: 0 });
    expect(fullLists()).toBe(before);
    await desktopMatches(host, vault);

    // Reads from before a later commit may name revisions that are gone: the pass reads afresh.
    const stale = await checkKnownRecords(vault.vaultId, await peersOf(vault, token));
    phoneRun(folder, { edit: 2 });
    vault = phoneVault(folder);
    await desktopPass(vault, token);
    phoneRun(folder, { edit: 3 });
    vault = phoneVault(folder);
    const afterCommit = fullLists();
    expect(await desktopPass(vault, token, null, stale.reads)).toMatchObject({ applied: 3, waiting: 0 });
    expect(fullLists()).toBe(afterCommit + 1);
    await desktopMatches(host, vault);
  });

  it.each(['blob-missing', 'blob-partial'])('leaves an item whose payload is %s waiting until it arrives', async (fault) => {
    const written = phoneRun(folder, { faults: [fault] });
    const late = written.runs[0]?.blobFaultItem as string;
    const vault = phoneVault(folder);
    const { token } = await linkDesktopVault(host, folder, vault);
    expect(await desktopPass(vault, token)).toMatchObject({ applied: vault.items.length - 1, waiting: 1 });
    await desktopMatches(host, vault, (item) => item.key !== late);
    expect(host.rows('SELECT COUNT(*) AS n FROM sync_items WHERE kind || \'/\' || item_id = ?', late)).toEqual([{ n: 0 }]);
    expect(host.staged.size).toBe(0);

    phoneRun(folder);
    expect(await desktopPass(vault, token)).toMatchObject({ applied: 1, waiting: 0 });
    await desktopMatches(host, vault);
  });

  it('drops records of a newer version and leaves revisions too far ahead waiting', async () => {
    const { token, vault: before } = await firstPass();
    const newer = phoneRun(folder, { edit: 2, faults: ['record-v2'] });
    expect(await desktopPass(phoneVault(folder), token)).toMatchObject({ applied: 0, waiting: 0 });
    const ahead = phoneRun(folder, { edit: 2, faults: ['future'] });
    expect(ahead.edited).not.toEqual(newer.edited);
    expect(await desktopPass(phoneVault(folder), token)).toMatchObject({ applied: 0, waiting: 2 });
    const untouched = new Set([...newer.edited, ...ahead.edited]);
    await desktopMatches(host, before, (item) => untouched.has(item.key));
  });

  it('reads only the newest snapshot that opens and the journals after it', async () => {
    const { vault } = await firstPass();
    const dek = toByteArray(vault.dek);
    const keys = await deriveSyncKeys(dek);
    try {
      const token = [...host.folders][0] as string;
      const reads: string[] = [];
      const reader = hostFolderReader(token);
      const counting = { list: reader.list, read: (path: string) => (reads.push(path.split('/').at(-1) as string), reader.read(path)) };
      phoneRun(folder, { edit: 1, runs: 20 });
      phoneRun(folder, { edit: 1, runs: 2 });
      const { peers, waiting } = await readPeers(counting, keys, vault.syncId, null);
      expect(waiting).toBe(0);
      expect(reads.sort()).toEqual(['j-0000000022.bd', 'j-0000000023.bd', 's-0000000021.bd']);
      expect(peers).toHaveLength(1);
      expect(await readPeers(counting, keys, vault.syncId, peers[0]?.peerId as string)).toEqual({ peers: [], waiting: 0 });
    } finally {
      wipeSyncKeys(keys);
    }
  });
});
