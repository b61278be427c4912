import { useFakeHost } from '../../test/fakeHost';
import { seedVaults } from '../../test/seedVault';
import { makeVault, noteRow, sealText } from '../../test/vaultFixture';
import { VaultLockedError } from '../../core/crypto/errors';
import { setDEK, wipeDEK } from '../../core/dataKey/holder';
import { desktopImportCommands } from '../../core/database/desktopDatabase';
import { portableRow } from './kinds';
import { makeRev } from './revisions';
import { getSyncBases, getSyncVault, turnOnSync } from './store';
import { contentHash, deriveSyncKeys, type SyncKeys } from './syncKeys';
import { CONFLICT_SUFFIX, currentRecords, syncVault, SyncNotReadyError, type SyncPeer } from './pass';
import type { SyncRecord } from './records';

jest.mock('../../core/host/ipc', () => jest.requireActual('../../test/fakeHost').fakeIpc);

const host = useFakeHost();
const vault = makeVault({ password: 'pw' });
const SYNC = 'c'.repeat(32);
const [PEER_A, PEER_B] = ['a'.repeat(32), 'b'.repeat(32)];
const NOW = Date.UTC(2026, 2, 1);
const ID = '0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9';
const at = (ms: number, device = PEER_A, counter = 0) => makeRev(NOW + ms, counter, device);
let keys: SyncKeys;
let device: string;

async function record(itemId: string, rev: string, body: string | null, title = 'Note'): Promise<SyncRecord> {
  if (body === null) return { v: 1, kind: 'notes', itemId, rev, deleted: true, conflictOf: null, hash: null, row: null, blobs: {} };
  const row = { ...noteRow(vault, body, { id: itemId, title }), created_at: 't', updated_at: 't' };
  return { v: 1, kind: 'notes', itemId, rev, deleted: false, conflictOf: null, hash: await contentHash(keys, vault.dek, 'notes', row, {}), row: portableRow('notes', row), blobs: {} };
}

async function pass(peers: SyncPeer[], options: { oneWay?: boolean; guard?: () => void } = {}) {
  await desktopImportCommands.begin(vault.id);
  try {
    const result = await syncVault(vault.id, peers, { nowMs: NOW + 1000, oneWay: options.oneWay ?? true, guard: options.guard });
    await desktopImportCommands.commit();
    return result;
  } catch (error) {
    await desktopImportCommands.abort();
    throw error;
  }
}

const notes = () => host.rows('SELECT id, title FROM notes ORDER BY id');

beforeAll(async () => {
  keys = await deriveSyncKeys(vault.dek);
});
beforeEach(async () => {
  await seedVaults([vault], [{ table: 'notes', row: noteRow(vault, 'mine', { id: '9f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9', title: 'Local only' }) }]);
  setDEK(vault.dek.slice());
});
afterEach(() => wipeDEK());

async function syncOn(): Promise<void> {
  await desktopImportCommands.begin(vault.id);
  await turnOnSync(vault.id, SYNC, NOW);
  await desktopImportCommands.commit();
  device = (await getSyncVault(vault.id))?.deviceId as string;
}

describe('syncVault', () => {
  it('refuses a vault whose sync is off', async () => {
    await expect(pass([])).rejects.toEqual(new SyncNotReadyError('Sync is off for this vault'));
  });

  it('takes every peer one way: no publishing, no copies, local-only items untouched, its own id skipped', async () => {
    await syncOn();
    const result = await pass([
      { peerId: PEER_B, records: [await record(ID, at(2, PEER_B), 'from b', 'B')] },
      { peerId: PEER_A, records: [await record(ID, at(1), 'from a', 'A')] },
      { peerId: device, records: [await record(ID, at(9), 'mine', 'Self')] },
    ]);
    expect(result).toEqual({ publish: [], applied: 2, conflictCopies: 0, waiting: 0, failedPeers: [], restamped: 0, sameContent: 0 });
    expect(notes()).toEqual([
      { id: ID, title: 'B' },
      { id: '9f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9', title: 'Local only' },
    ]);
    // A first, then B: the clock reached with A's write carries into B's.
    expect((await getSyncVault(vault.id))?.clock).toBe(makeRev(NOW + 1000, 1, device));
    expect(await getSyncBases(vault.id, PEER_A)).toEqual(new Map([[`notes/${ID}`, at(1)]]));
    expect(await getSyncBases(vault.id, PEER_B)).toEqual(new Map([[`notes/${ID}`, at(2, PEER_B)]]));
  });

  it('counts a pull whose content equals what is held as the same content', async () => {
    await syncOn();
    await pass([{ peerId: PEER_A, records: [await record(ID, at(1), 'same')] }]);
    const result = await pass([{ peerId: PEER_B, records: [await record(ID, at(2, PEER_B), 'same')] }]);
    expect(result).toMatchObject({ applied: 1, sameContent: 1 });
  });

  it('lists a peer whose merge fails and still merges the next; a lock ends the pass', async () => {
    await syncOn();
    const broken = await record(ID, at(1), 'x');
    const good = await record('1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d', at(1, PEER_B), 'y');
    await pass([{ peerId: PEER_B, records: [good] }]);
    // A live local item whose ciphertext is damaged cannot be hashed against a peer that changed it.
    host.writeLive((db) => db.prepare('UPDATE notes SET encrypted_body = ? WHERE id = ?').run(sealText(new Uint8Array(32).fill(9), 'z'), good.itemId));
    const result = await pass([
      { peerId: PEER_A, records: [broken, await record(good.itemId, at(3), 'changed on a')] },
      { peerId: 'f'.repeat(32), records: [await record('2a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d', at(2), 'z')] },
    ]);
    expect(result).toMatchObject({ failedPeers: [PEER_A], applied: 1 });
    let calls = 0;
    const guard = () => {
      calls += 1;
      if (calls === 2) throw new VaultLockedError();
    };
    await expect(pass([{ peerId: PEER_A, records: [broken] }, { peerId: PEER_B, records: [] }], { guard })).rejects.toBeInstanceOf(VaultLockedError);
  });

  it("plans a peer's older copy of this device's own write as unchanged there", async () => {
    await syncOn();
    const older = await record(ID, makeRev(NOW - 5000, 0, device), 'old');
    const newer = await record(ID, makeRev(NOW - 1000, 0, device), 'new', 'Newer');
    await pass([{ peerId: PEER_B, records: [newer] }]);
    // Two ways this is a push of the newer version, not a conflict; one way nothing changes.
    expect(await pass([{ peerId: PEER_A, records: [older] }], { oneWay: false })).toMatchObject({ applied: 0, conflictCopies: 0, waiting: 0 });
    expect(await pass([{ peerId: PEER_A, records: [older] }])).toMatchObject({ applied: 0 });
    expect(notes().find((n) => n.id === ID)?.title).toBe('Newer');
  });

  it('two ways, keeps the losing side of a conflict as a labelled copy and publishes what changed', async () => {
    await syncOn();
    await pass([{ peerId: PEER_A, records: [await record(ID, at(1), 'base', 'Base')] }]);
    const local = await record(ID, at(5, PEER_B), 'edited on b', 'B');
    await pass([{ peerId: PEER_B, records: [local] }]);
    const result = await pass([{ peerId: PEER_A, records: [await record(ID, at(3), 'edited on a', 'A')] }], { oneWay: false });
    expect(result).toMatchObject({ applied: 1, conflictCopies: 1 });
    expect(notes().map((n) => n.title).sort()).toEqual(['A' + CONFLICT_SUFFIX, 'B', 'Local only']);
    const copy = host.rows('SELECT item_id, of_item_id FROM sync_conflicts')[0];
    expect(copy).toMatchObject({ of_item_id: `notes/${ID}` });
    const published = result.publish.map((r) => `${r.itemId}:${r.deleted}`).sort();
    expect(published).toEqual([`${copy?.item_id}:false`, `${ID}:false`, '9f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9:false'].sort());
    expect((await currentRecords(vault.id, vault.dek)).find((r) => r.itemId === ID)?.hash).toBe(local.hash);
  });
});
