import { useFakeHost } from '../../test/fakeHost';
import { seedVaults } from '../../test/seedVault';
import { credentialRow, emergencyCardRow, makeVault, noteRow } from '../../test/vaultFixture';
import { setDEK, wipeDEK } from '../../core/dataKey/holder';
import { DesktopDatabase, desktopImportCommands } from '../../core/database/desktopDatabase';
import { applyRemoteItems, type SyncWrite } from './applyRemote';
import { makeRev } from './revisions';
import {
  getPeerLastSyncMs,
  getSyncBases,
  getSyncVault,
  listSyncItems,
  listSyncRevisions,
  recordSyncRun,
  restampFutureRevisions,
  saveSyncBases,
  syncBasesWrites,
  turnOffSync,
  turnOnSync,
} from './store';

jest.mock('../../core/host/ipc', () => jest.requireActual('../../test/fakeHost').fakeIpc);

const host = useFakeHost();
const vault = makeVault({ password: 'pw' });
const other = makeVault({ password: 'pw' });
const SYNC = 'c'.repeat(32);
const PEER = 'e'.repeat(32);
const NOW = Date.UTC(2026, 2, 1);
const DAY = 86_400_000;
const peerRev = (ms: number, counter = 0) => makeRev(NOW + ms, counter, PEER);
const db = new DesktopDatabase();

async function session<T>(task: () => Promise<T>): Promise<T> {
  await desktopImportCommands.begin(vault.id);
  try {
    const result = await task();
    await desktopImportCommands.commit();
    return result;
  } catch (error) {
    await desktopImportCommands.abort();
    throw error;
  }
}

const note = noteRow(vault, 'body', { id: '0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9' });
const theirs = credentialRow(other, { password: 'x' }, { id: '1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d' });

beforeEach(async () => {
  await seedVaults([vault, other], [
    { table: 'notes', row: note },
    { table: 'credentials', row: theirs },
    { table: 'emergency_cards', row: emergencyCardRow(vault, { fullName: 'Ann' }) },
  ]);
  await session(() => turnOnSync(vault.id, SYNC, NOW));
  setDEK(vault.dek.slice());
});
afterEach(() => wipeDEK());

const revisions = () => host.rows('SELECT kind, item_id, rev, deleted FROM sync_items WHERE vault_id = ? ORDER BY kind, item_id', vault.id);
const live = (kind: string, itemId: string, row: Record<string, unknown>, change: Partial<SyncWrite> = {}): SyncWrite => ({
  kind,
  itemId,
  rev: peerRev(1),
  deleted: false,
  conflictOf: null,
  row,
  ...change,
});
const newNote = (n: number, change: Partial<SyncWrite> = {}) => {
  const id = `00000000-0000-4000-8000-${String(n).padStart(12, '0')}`;
  return live('notes', id, { ...noteRow(vault, `n${n}`, { id }), title: `Note ${n}` }, change);
};

describe('turning sync on and off', () => {
  it('stamps every item with one revision, and again after off and on, keeping conflict copies', async () => {
    const state = await getSyncVault(vault.id);
    const first = makeRev(NOW, 0, state?.deviceId as string);
    expect(state).toMatchObject({ syncId: SYNC, enabled: true, clock: first, envelopeCounter: 0, waiting: 0 });
    expect(revisions().map((r) => [r.kind, r.rev])).toEqual([
      ['emergency_cards', first],
      ['notes', first],
    ]);
    await session(() => applyRemoteItems(vault.id, [live('notes', '2a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d', noteRow(vault, 'copy'), { conflictOf: `notes/${note.id}` })], peerRev(2)));
    await session(async () => {
      await turnOffSync(vault.id);
      await turnOnSync(vault.id, SYNC, NOW + 10);
    });
    const again = makeRev(NOW + 10, 0, state?.deviceId as string);
    expect(new Set(revisions().map((r) => r.rev))).toEqual(new Set([again]));
    expect(revisions()).toHaveLength(3);
    expect(host.rows('SELECT of_item_id FROM sync_conflicts')).toEqual([{ of_item_id: `notes/${note.id}` }]);
    await expect(session(() => turnOnSync('no-such-vault', SYNC))).rejects.toThrow('No sync state for this vault');
  });

  it('records runs, keeping the last full sync while files wait', async () => {
    await session(() => recordSyncRun(vault.id, { at: '2026-03-01T00:00:00.000Z', waiting: 0 }));
    await session(() => recordSyncRun(vault.id, { at: '2026-03-02T00:00:00.000Z', waiting: 2 }));
    expect(await getSyncVault(vault.id)).toMatchObject({ lastSyncAt: '2026-03-02T00:00:00.000Z', lastFullSyncAt: '2026-03-01T00:00:00.000Z', waiting: 2 });
  });

  it('keeps bases per peer and the time the peer was last met', async () => {
    await session(async () => {
      await saveSyncBases(vault.id, PEER, [{ kind: 'notes', itemId: note.id as string, rev: peerRev(1) }], '2026-03-01T00:00:00.000Z');
      await saveSyncBases(vault.id, PEER, [], '2026-03-02T00:00:00.000Z');
      await db.runAsync("INSERT INTO sync_bases VALUES (?, ?, 'passwords', 'x', 'r')", vault.id, PEER);
    });
    expect(await getSyncBases(vault.id, PEER)).toEqual(new Map([[`notes/${note.id}`, peerRev(1)]]));
    expect(await getPeerLastSyncMs(vault.id, PEER)).toBe(Date.UTC(2026, 2, 2));
    expect(await getPeerLastSyncMs(vault.id, 'f'.repeat(32))).toBeNull();
  });
});

describe('restamping', () => {
  it("moves this device's revisions from the future back to now, never another device's", async () => {
    const device = (await getSyncVault(vault.id))?.deviceId as string;
    await session(async () => {
      await db.runAsync('UPDATE sync_items SET rev = ? WHERE kind = ?', makeRev(NOW + 2 * DAY, 5, device), 'notes');
      await db.runAsync('UPDATE sync_items SET rev = ? WHERE kind = ?', peerRev(2 * DAY), 'emergency_cards');
      await db.runAsync('UPDATE sync_vaults SET clock = ?', makeRev(NOW + 2 * DAY, 5, device));
    });
    await expect(session(() => restampFutureRevisions(vault.id, NOW))).resolves.toBe(1);
    expect(revisions().map((r) => r.rev)).toEqual([peerRev(2 * DAY), makeRev(NOW, 1, device)]);
    expect((await getSyncVault(vault.id))?.clock).toBe(makeRev(NOW, 1, device));
    await expect(session(() => restampFutureRevisions(vault.id, NOW))).resolves.toBe(0);
  });
});

describe('applying remote items', () => {
  it('applies writes with the peer revisions, silences the triggers and sets the clock', async () => {
    const writes = [newNote(1), newNote(2), live('notes', note.id as string, { ...note, title: 'Changed' }, { expectRev: revisions()[1]?.rev as string })];
    await expect(session(() => applyRemoteItems(vault.id, writes, peerRev(9)))).resolves.toEqual({ applied: 3, skipped: 0 });
    expect(host.rows('SELECT title FROM notes WHERE vault_id = ? ORDER BY title', vault.id).map((r) => r.title)).toEqual(['Changed', 'Note 1', 'Note 2']);
    expect(revisions().filter((r) => r.kind === 'notes').map((r) => r.rev)).toEqual([peerRev(1), peerRev(1), peerRev(1)]);
    expect((await getSyncVault(vault.id))?.clock).toBe(peerRev(9));
    expect(host.rows('SELECT * FROM sync_applying')).toEqual([]);
  });

  it('skips alone a write whose expected revision moved, one of another vault, and one that fails in the database', async () => {
    const writes = [
      newNote(1),
      newNote(2, { expectRev: peerRev(0) }),
      live('notes', note.id as string, { ...note, title: 'x' }, { expectRev: null }),
      live('credentials', theirs.id as string, { ...theirs, vault_id: vault.id, label: 'Taken' }),
      newNote(3, { row: { title: null, encrypted_body: 'x', created_at: 't', updated_at: 't' } }),
      newNote(4),
    ];
    await expect(session(() => applyRemoteItems(vault.id, writes, peerRev(9)))).resolves.toEqual({ applied: 2, skipped: 4 });
    expect(host.rows('SELECT title FROM notes ORDER BY title').map((r) => r.title)).toEqual(['Note', 'Note 1', 'Note 4']);
    expect(host.rows('SELECT vault_id, label FROM credentials')).toEqual([{ vault_id: other.id, label: 'Login' }]);
    expect(revisions().filter((r) => r.kind === 'credentials')).toEqual([]);
  });

  it('builds its SQL from the columns of the kind only, and always for this vault', async () => {
    const row = { ...newNote(5).row, vault_id: other.id, 'title) VALUES (1); DROP TABLE notes; --': 'x', evil: 'y' };
    await expect(session(() => applyRemoteItems(vault.id, [newNote(5, { row })], peerRev(9)))).resolves.toEqual({ applied: 1, skipped: 0 });
    expect(host.rows('SELECT vault_id FROM notes WHERE title = ?', 'Note 5')).toEqual([{ vault_id: vault.id }]);
  });

  it('keeps a copy of the emergency card in the conflict table only, and lists it with its row', async () => {
    const copyId = '3a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d';
    const card = emergencyCardRow(vault, { fullName: 'Old Ann' }, { id: copyId });
    const writes = [
      live('emergency_cards', copyId, card, { conflictOf: 'emergency_cards/singleton', expectRev: null }),
      live('emergency_cards', 'singleton', { ...emergencyCardRow(vault, { fullName: 'New Ann' }), id: 'ignored' }),
    ];
    await expect(session(() => applyRemoteItems(vault.id, writes, peerRev(9)))).resolves.toEqual({ applied: 2, skipped: 0 });
    expect(host.rows('SELECT COUNT(*) AS n FROM emergency_cards')).toEqual([{ n: 1 }]);
    const items = await listSyncItems(vault.id);
    const copy = items.find((item) => item.itemId === copyId);
    expect(copy).toMatchObject({ key: `emergency_cards/${copyId}`, conflictOf: 'emergency_cards/singleton', row: { encrypted_data: card.encrypted_data } });
    expect(items.find((item) => item.itemId === 'singleton')?.row?.id).not.toBe('ignored');
    expect((await listSyncRevisions(vault.id)).map((r) => r.key).sort()).toEqual(items.map((item) => item.key).sort());
  });

  it('deletes with tombstones and leaves out revisions whose row has gone', async () => {
    await session(async () => {
      await applyRemoteItems(vault.id, [{ ...newNote(1), deleted: true, row: null }, live('notes', note.id as string, null as never, { deleted: true })], peerRev(9));
      await db.runAsync("INSERT INTO sync_items VALUES (?, 'notes', '4a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d', 'r', 0)", vault.id);
    });
    expect(host.rows('SELECT COUNT(*) AS n FROM notes WHERE vault_id = ?', vault.id)).toEqual([{ n: 0 }]);
    const listed = (await listSyncItems(vault.id)).filter((item) => item.kind === 'notes');
    expect(listed.map((item) => [item.itemId, item.deleted, item.row])).toEqual(
      expect.arrayContaining([
        [note.id, true, null],
        [newNote(1).itemId, true, null],
      ]),
    );
    expect(listed).toHaveLength(2);
    expect((await listSyncRevisions(vault.id)).filter((item) => item.kind === 'notes')).toHaveLength(2);
  });

  // The writes go to the host as one batch; when the host refuses it, they are applied again piece by
  // piece. Either way the same rows, revisions, bases and outcome must come out.
  const cardCopy = '3a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d';
  // Each case: its writes, and the written items left without a row.
  const applyCases: [string, () => SyncWrite[], string[]][] = [
    ['plain writes and deletes', () => [newNote(1), newNote(2), { ...newNote(3), deleted: true, row: null }, live('notes', note.id as string, null as never, { deleted: true })], []],
    ['a write of another vault among plain ones', () => [newNote(1), live('credentials', theirs.id as string, { ...theirs, vault_id: vault.id, label: 'Taken' }), newNote(2)], []],
    ['a write that fails in the database', () => [newNote(1), newNote(3, { row: { title: null, encrypted_body: 'x', created_at: 't', updated_at: 't' } })], []],
    [
      'conflict copies and the emergency card',
      () => [
        live('notes', '2a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d', noteRow(vault, 'copy'), { conflictOf: `notes/${note.id}` }),
        live('emergency_cards', cardCopy, emergencyCardRow(vault, { fullName: 'Old Ann' }, { id: cardCopy }), { conflictOf: 'emergency_cards/singleton', expectRev: null }),
        live('emergency_cards', 'singleton', { ...emergencyCardRow(vault, { fullName: 'New Ann' }), id: 'ignored' }),
      ],
      [],
    ],
    [
      'a copy of the card that no write names as a copy',
      () => [newNote(1), live('emergency_cards', cardCopy, emergencyCardRow(vault, { fullName: 'Stray' }, { id: cardCopy }), { expectRev: null })],
      [`emergency_cards/${cardCopy}`],
    ],
  ];
  // What applying the writes leaves, with the revisions `after` was given; `refused`: the host
  // refuses the first batch whatever it holds, so that every write goes piece by piece.
  async function appliedAs(list: SyncWrite[], refused: boolean) {
    let seen: [string, string | null][] = [];
    const after = (written: ReadonlyMap<string, string | null>) => {
      seen = [...written];
      const bases = [...written].flatMap(([key, rev]) => (rev === null ? [] : [{ kind: key.split('/')[0] as 'notes', itemId: key.split('/')[1] as string, rev }]));
      return syncBasesWrites(vault.id, PEER, bases, '2026-03-01T00:00:00.000Z');
    };
    await desktopImportCommands.begin(vault.id);
    if (refused) host.failNext('db_run_batch', { code: 'sqlite', message: 'Write 2 of the batch changed 0 rows, not 1' });
    const from = host.calls.length;
    const result = await applyRemoteItems(vault.id, list, peerRev(9), { after });
    const outcome = {
      result,
      written: seen,
      items: revisions(),
      notes: host.rows('SELECT id, title, encrypted_body FROM notes ORDER BY id'),
      credentials: host.rows('SELECT id, vault_id, label FROM credentials ORDER BY id'),
      cards: host.rows('SELECT id, encrypted_data FROM emergency_cards ORDER BY id'),
      conflicts: host.rows('SELECT kind, item_id, of_item_id, row_json FROM sync_conflicts ORDER BY item_id'),
      bases: host.rows('SELECT kind, item_id, rev FROM sync_bases ORDER BY item_id'),
      clock: (await getSyncVault(vault.id))?.clock,
      applying: host.rows('SELECT * FROM sync_applying'),
    };
    const calls = host.calls.slice(from).map((call) => call.cmd);
    await desktopImportCommands.abort();
    return { outcome, calls };
  }

  it.each(applyCases)('%s: one batch and the pieces write the same', async (_name, writes, absent) => {
    const list = writes();
    const whole = await appliedAs(list, false);
    if (whole.outcome.result.skipped === 0) expect(whole.calls.filter((cmd) => cmd === 'db_run')).toEqual([]);
    const pieces = await appliedAs(list, true);
    expect(pieces.outcome).toEqual(whole.outcome);
    expect(whole.outcome.written.filter(([, rev]) => rev === null).map(([key]) => key)).toEqual(absent);
  });

  it('sends a large batch in parts, and where a later part is refused keeps the parts before it and gives what the pieces give', async () => {
    // About 1.2 MB of notes, and a write of another vault's item after the first 250 of them.
    const bulky = (n: number): SyncWrite => {
      const write = newNote(n);
      return { ...write, row: { ...write.row, encrypted_body: `${'b'.repeat(4000)}${n}` } };
    };
    const list = [
      ...Array.from({ length: 250 }, (_, i) => bulky(i + 1)),
      live('credentials', theirs.id as string, { ...theirs, vault_id: vault.id, label: 'Taken' }),
      ...Array.from({ length: 50 }, (_, i) => bulky(i + 251)),
    ];
    const clean = await appliedAs(list.filter((write) => write.kind === 'notes'), false);
    expect(clean.calls.filter((cmd) => cmd === 'db_run_batch').length).toBeGreaterThan(2);
    expect(clean.calls).not.toContain('db_run');
    expect(clean.outcome.result).toEqual({ applied: 300, skipped: 0 });

    const parts = await appliedAs(list, false);
    const batches = parts.calls.slice(0, parts.calls.indexOf('db_run'));
    expect(batches.filter((cmd) => cmd === 'db_run_batch').length).toBeGreaterThan(1);
    expect(parts.outcome.result).toEqual({ applied: 300, skipped: 1 });
    const pieces = await appliedAs(list, true);
    expect(parts.outcome).toEqual(pieces.outcome);
  });

  it('rolls the whole batch back when the vault locks before it commits', async () => {
    const before = host.liveCopyBytes;
    await desktopImportCommands.begin(vault.id);
    const release = host.pause('db_run_batch');
    const applying = applyRemoteItems(vault.id, [newNote(1), newNote(2)], peerRev(9));
    await new Promise((resolve) => setTimeout(resolve, 0));
    wipeDEK();
    release();
    await expect(applying).rejects.toMatchObject({ name: 'VaultLockedError' });
    expect(host.rows('SELECT COUNT(*) AS n FROM notes')).toEqual([{ n: 1 }]);
    expect(host.rows('SELECT * FROM sync_applying')).toEqual([]);
    await desktopImportCommands.abort();
    expect(host.liveCopyBytes).toEqual(before);
  });
});
