/** @jest-environment node */
// The showing side of a direct sync against phones in memory: one scripted message by message on the
// page's Noise, and the simulated phone (tools/phone-sim) on Node's crypto. The desktop's vault lives
// in the fake host's real SQLite; every write goes through its import sessions and staged files.
import { directSync } from '../../../tools/phone-sim/src/direct';
import { deleteItems, editItems, deviceFor } from '../../../tools/phone-sim/src/sync/phoneVault';
import { expectedVault } from '../../../tools/phone-sim/src/sync';
import { toByteArray } from '../../core/crypto';
import { getLockEpoch, wipeDEK } from '../../core/dataKey/holder';
import { useFakeHost } from '../../test/fakeHost';
import { desktopMatches } from '../../test/syncFolders';
import { desktopVault, introducedPhone, phoneRecord, phoneState, scriptedPhone } from '../../test/directPeers';
import { codeOf, FAST, introducedSession, lateSends, pause, settled, slowReader, spiedReceiver, start, storedText, text, vaultWithFile } from '../../test/showingSession';
import { importWrites, stagedFileSink } from './desktop';
import { frame } from '../phoneLink';
import { KIND, MAX_FAILED_PEERS } from './protocol';

jest.mock('../../core/host/ipc', () => jest.requireActual('../../test/fakeHost').fakeIpc);

const host = useFakeHost();

afterEach(() => wipeDEK());

describe('a session with the phone', () => {
  it('runs the one-way exchange in order: an empty STATE, a PUSH in pieces merged once, its counts, DONE', async () => {
    const state = phoneState();
    const { deviceId, dek } = await desktopVault(state);
    const { session, memory, states, holds } = start(state);
    const code = await codeOf(session);
    expect(code.startsWith('bryndlemar-sync:1:')).toBe(true);
    const peer = await scriptedPhone(memory.connect(), code);
    expect(Array.from(peer.payload)).toEqual([1]);

    const hello = await peer.json(KIND.hello);
    expect(hello).toEqual({ v: 1, proof: await peer.proof(dek, state.vaultId, 'shows') });
    await peer.sendJson(KIND.hello, { v: 1, proof: await peer.proof(dek, state.vaultId) });
    await peer.sendJson(KIND.info, { deviceId: 'b'.repeat(32), name: `Ann's phone ${'x'.repeat(80)}`, syncId: null });
    const info = await peer.json(KIND.info);
    expect(info).toEqual({ deviceId, name: 'Linux computer', syncId: expect.stringMatching(/^[0-9a-f]{32}$/) });
    expect(states.at(-1)).toEqual({ phase: 'syncing', files: 0, peerName: `Ann's phone ${'x'.repeat(48)}` });

    await peer.send(KIND.stateRequest);
    const stateBody = await peer.expect(KIND.state);
    expect(Array.from(stateBody)).toEqual([0, ...new TextEncoder().encode('{"records":[]}')]);

    const credential = Object.keys(state.items).find((key) => key.startsWith('credentials/')) as string;
    const body = new TextEncoder().encode(JSON.stringify({ records: [phoneRecord(state, credential)] }));
    const third = Math.ceil(body.length / 3);
    await peer.sendPieces(KIND.push, [body.subarray(0, third), body.subarray(third, 2 * third), body.subarray(2 * third)], [1, 1, 0]);
    expect(await peer.json(KIND.pushResult)).toEqual({ applied: 1, restamped: 0 });
    await peer.send(KIND.stateRequest);
    await peer.expect(KIND.state);
    await peer.send(KIND.done);

    expect(await settled(session)).toEqual({ phase: 'done', outcome: { peerName: expect.stringMatching(/^Ann's phone/), applied: 1, conflictCopies: 0, waiting: 0 } });
    expect(await peer.next(1000)).toBeNull();
    const kinds = peer.received.map((m) => m.kind).filter((kind) => kind !== KIND.ping);
    expect(kinds).toEqual([KIND.hello, KIND.info, KIND.state, KIND.pushResult, KIND.state]);
    expect(states.map((s) => s.phase)).toEqual(['waiting', 'connecting', 'syncing', 'syncing', 'done']);
    expect(host.snapshots).toHaveLength(1);
    expect(host.rows('SELECT enabled, sync_id FROM sync_vaults')).toEqual([{ enabled: 1, sync_id: info.syncId }]);
    expect(holds()).toBe(0);
  });

  it('takes a whole vault from the simulated phone, then its edits and deletes, with every file', async () => {
    const state = phoneState({ docs: 2, docBytes: 70_000 });
    await desktopVault(state, { syncOn: true });
    const phone = deviceFor(state, { index: 0 });
    const sync = async (expected: { applied: number; files: number }) => {
      const { session, memory, states } = start(state);
      const lines: string[] = [];
      const code = await codeOf(session);
      const end = directSync(memory.connect(), { code, state, deviceId: phone.id, name: 'Pixel', faults: new Set(), timeoutMs: 10_000, say: (line) => lines.push(line) });
      await expect(end).resolves.toBe('done');
      expect(await settled(session)).toEqual({ phase: 'done', outcome: { peerName: 'Pixel', applied: expected.applied, conflictCopies: 0, waiting: 0 } });
      expect(states.filter((s) => s.phase === 'syncing').at(-1)).toEqual({ phase: 'syncing', files: expected.files, peerName: 'Pixel' });
      await desktopMatches(host, expectedVault(state));
      expect(host.staged.size).toBe(0);
      return lines;
    };
    const total = Object.keys(state.items).length;
    const files = Object.values(state.items).reduce((n, item) => n + Object.keys(item.files).length, 0);
    const first = await sync({ applied: total, files });
    expect(first).toContain(`result ${total} 0`);

    const change = { now: Date.now(), device: phone };
    const edited = editItems(state, 3, change);
    const deleted = deleteItems(state, 2, change);
    expect(edited.length + deleted.length).toBe(5);
    const editedFiles = edited.reduce((n, key) => n + (key.startsWith('documents/') || key.startsWith('messages/') ? Object.keys(state.items[key]?.files ?? {}).length : 0), 0);
    // The vault's revisions are read once: the check for nothing new hands them to the merge.
    const revisionReads = () => host.calls.filter((call) => call.cmd === 'db_all' && String((call.args as { sql?: unknown }).sql).includes('FROM sync_items s')).length;
    const readsBefore = revisionReads();
    await sync({ applied: 5, files: editedFiles });
    expect(revisionReads() - readsBefore).toBe(1);

    // Nothing new on the phone: no import session, so the copy is not written at all.
    const begins = () => host.calls.filter((call) => call.cmd === 'db_import_begin').length;
    const sessions = begins();
    const before = host.liveCopyBytes;
    expect(await sync({ applied: 0, files: 0 })).toContain('result 0 0');
    expect(begins()).toBe(sessions);
    expect(host.liveCopyBytes).toEqual(before);
  });

  it('switches sync on for a push of no records, which takes an import session of its own', async () => {
    const state = phoneState();
    const { dek } = await desktopVault(state);
    const { session, memory } = start(state);
    const code = await codeOf(session);
    const { peer, desktopInfo } = await introducedPhone(memory.connect(), code, dek, state.vaultId);
    await peer.sendPieces(KIND.push, [new TextEncoder().encode('{"records":[]}')]);
    expect(await peer.json(KIND.pushResult)).toEqual({ applied: 0, restamped: 0 });
    await peer.send(KIND.done);
    expect(await settled(session)).toMatchObject({ phase: 'done', outcome: { applied: 0, waiting: 0 } });
    expect(host.rows('SELECT enabled, sync_id FROM sync_vaults')).toEqual([{ enabled: 1, sync_id: desktopInfo.syncId }]);
  });
});

describe('how a session fails', () => {
  it('ends "other-vault" with notice when the proof is not of this vault', async () => {
    const state = phoneState();
    await desktopVault(state);
    const { session, memory } = start(state);
    const code = await codeOf(session);
    const peer = await scriptedPhone(memory.connect(), code);
    await peer.expect(KIND.hello);
    await peer.sendJson(KIND.hello, { v: 1, proof: await peer.proof(new Uint8Array(32).fill(7), state.vaultId) });
    expect(await peer.json(KIND.fail)).toEqual({ reason: 'other-vault' });
    expect(await settled(session)).toEqual({ phase: 'failed', reason: 'other-vault' });
  });

  it.each([
    ['the desktop\'s own device id', 'same-device'],
    ['a record of a newer version', 'needs-update'],
    ['an INFO before HELLO', 'failed'],
    ['a second HELLO', 'failed'],
    ['HELLO of another protocol version', 'version'],
  ] as const)('ends with notice on %s', async (what, reason) => {
    const state = phoneState();
    const { dek, deviceId } = await desktopVault(state);
    const { session, memory } = start(state);
    const code = await codeOf(session);
    const peer = await scriptedPhone(memory.connect(), code);
    await peer.expect(KIND.hello);
    const proof = await peer.proof(dek, state.vaultId);
    if (what === 'an INFO before HELLO') await peer.sendJson(KIND.info, { deviceId: 'a'.repeat(32), name: 'P', syncId: null });
    else if (what === 'HELLO of another protocol version') await peer.sendJson(KIND.hello, { v: 2, proof });
    else {
      await peer.sendJson(KIND.hello, { v: 1, proof });
      if (what === 'a second HELLO') await peer.sendJson(KIND.hello, { v: 1, proof });
      else {
        await peer.sendJson(KIND.info, { deviceId: what === 'the desktop\'s own device id' ? deviceId : 'a'.repeat(32), name: 'P', syncId: null });
        if (what === 'a record of a newer version') {
          await peer.json(KIND.info);
          const key = Object.keys(state.items)[0] as string;
          await peer.sendPieces(KIND.push, [new TextEncoder().encode(JSON.stringify({ records: [phoneRecord(state, key, 2)] }))]);
        }
      }
    }
    for (;;) {
      const message = await peer.next();
      if (!message) throw new Error('no FAIL');
      if (message.kind === KIND.fail) {
        expect(JSON.parse(text(message.body))).toEqual({ reason });
        break;
      }
    }
    expect(await settled(session)).toEqual({ phase: 'failed', reason });
    expect(host.rows('SELECT COUNT(*) AS n FROM credentials')).toEqual([{ n: 0 }]);
  });

  it('takes the phone\'s FAIL without answering it; "needs-update" there is "peer-needs-update" here', async () => {
    const state = phoneState();
    const { session, peer } = await introducedSession(state);
    await peer.sendJson(KIND.fail, { reason: 'needs-update' });
    expect(await settled(session)).toEqual({ phase: 'failed', reason: 'peer-needs-update' });
    expect(await peer.next(1000)).toBeNull();
    expect(peer.received.map((m) => m.kind)).toEqual([KIND.hello, KIND.info]);
  });

  it('answers a handshake without version 1 with 0 and ends "version"', async () => {
    const state = phoneState();
    await desktopVault(state);
    const { session, memory } = start(state);
    const code = await codeOf(session);
    const peer = await scriptedPhone(memory.connect(), code, { versions: [2] });
    expect(Array.from(peer.payload)).toEqual([0]);
    expect(await settled(session)).toEqual({ phase: 'failed', reason: 'version' });
  });

  it('ends a phone that goes silent after the handshake', async () => {
    const state = phoneState();
    await desktopVault(state);
    // The handshake itself gets all the time a busy machine needs; only the silence is short.
    const { session, memory } = start(state, { timings: { ...FAST, handshakeMs: 10_000 } });
    const code = await codeOf(session);
    await scriptedPhone(memory.connect(), code);
    expect(await settled(session)).toEqual({ phase: 'failed', reason: 'closed' });
    for (let i = 0; i < 100 && !memory.state.transportClosed; i++) await pause(10);
    expect(memory.state.transportClosed).toBe(true);
  });

  it('lets go of peers that fail the handshake, hang up or stay silent, and keeps showing the code for the phone', async () => {
    const state = phoneState();
    const { dek } = await desktopVault(state);
    const { session, memory, states } = start(state, { timings: FAST });
    const code = await codeOf(session);
    const refused = async (n: number) => {
      for (let i = 0; i < 200 && memory.state.refused < n; i++) await pause(10);
      expect(memory.state.refused).toBe(n);
    };
    // Silent until its handshake time runs out.
    const silent = memory.connect();
    await refused(1);
    expect(silent.closed).toBe(true);
    // A handshake message that is not one for this code.
    await memory.connect().write(frame(new Uint8Array(64).fill(7)));
    await refused(2);
    memory.connect().hangUp();
    await refused(3);
    expect(states.map((next) => next.phase)).toEqual(['waiting']);

    const { peer } = await introducedPhone(memory.connect(), code, dek, state.vaultId);
    expect(session.state).toMatchObject({ phase: 'syncing' });
    expect(memory.state.refused).toBe(3);
    session.cancel();
    expect(await peer.json(KIND.fail)).toEqual({ reason: 'cancelled' });
  });

  it('gives its code up after 20 peers failed the handshake', async () => {
    const state = phoneState();
    await desktopVault(state);
    const { session, memory, holds } = start(state, { timings: FAST });
    await codeOf(session);
    for (let n = 1; n <= MAX_FAILED_PEERS; n++) {
      await memory.connect().write(frame(new Uint8Array(48)));
      for (let i = 0; i < 200 && memory.state.refused < n && session.state.phase === 'waiting'; i++) await pause(5);
    }
    expect(await settled(session)).toEqual({ phase: 'failed', reason: 'attempts' });
    expect(memory.state.refused).toBe(MAX_FAILED_PEERS);
    expect(memory.state.listenerClosed).toBe(true);
    expect(holds()).toBe(0);
  });

  it('keeps its own long merge from running into the idle time, and still ends a silent phone afterwards', async () => {
    const state = phoneState();
    const slowWrites = importWrites(state.vaultId);
    const { dek } = await desktopVault(state);
    const { session, memory } = start(state, {
      timings: FAST,
      oneWay: {
        // A commit that takes several idle times, as a large vault's does.
        writes: (work) => slowWrites(async () => {
          const result = await work();
          await pause(3 * FAST.idleMs);
          return result;
        }),
        receiveFile: (blob) => stagedFileSink(blob),
      },
    });
    const code = await codeOf(session);
    const { peer } = await introducedPhone(memory.connect(), code, dek, state.vaultId);
    const key = Object.keys(state.items).find((k) => k.startsWith('notes/')) as string;
    await peer.sendPieces(KIND.push, [new TextEncoder().encode(JSON.stringify({ records: [phoneRecord(state, key)] }))]);
    expect(await peer.json(KIND.pushResult)).toEqual({ applied: 1, restamped: 0 });
    expect(peer.received.some((m) => m.kind === KIND.ping)).toBe(true);
    expect(session.state.phase).toBe('syncing');
    // The phone says nothing more: the idle time counts from the end of the merge.
    expect(await settled(session)).toEqual({ phase: 'failed', reason: 'closed' });
  });

  it('counts the phone\'s frames it is still working through as the phone speaking', async () => {
    const bytes = storedText(3 * 40_000);
    const { state, record } = vaultWithFile(bytes);
    await desktopVault(state);
    // Each chunk takes the desktop longer to store than the idle time.
    const timings = { handshakeMs: 10_000, idleMs: 1000, pingMs: 200 };
    const { session, memory } = start(state, {
      timings,
      oneWay: {
        writes: importWrites(state.vaultId),
        receiveFile: (blob) => {
          const sink = stagedFileSink(blob);
          return { ...sink, write: async (chunk: Uint8Array) => {
            await pause(timings.idleMs * 1.5);
            await sink.write(chunk);
          } };
        },
      },
    });
    const code = await codeOf(session);
    const { peer } = await introducedPhone(memory.connect(), code, toByteArray(state.dek), state.vaultId);
    await peer.sendPieces(KIND.push, [new TextEncoder().encode(JSON.stringify({ records: [record] }))]);
    await peer.expect(KIND.fileRequest);
    for (let at = 0; at < bytes.length; at += 40_000) {
      await peer.send(KIND.fileChunk, new Uint8Array([at + 40_000 < bytes.length ? 1 : 0, ...bytes.subarray(at, at + 40_000)]));
    }
    expect(await peer.json(KIND.fileAck, 10_000)).toEqual({ n: bytes.length });
    expect(await peer.json(KIND.pushResult)).toEqual({ applied: 1, restamped: 0 });
    await peer.send(KIND.done);
    expect(await settled(session)).toMatchObject({ phase: 'done', outcome: { applied: 1 } });
  });

  it("counts the phone's bytes this side has not yet read as the phone speaking", async () => {
    // Every arrival is read later than the idle time after it came, as on a page short of processor
    // time; the phone sends all along.
    const state = phoneState();
    const { dek } = await desktopVault(state);
    const timings = { handshakeMs: 10_000, idleMs: 400, pingMs: 100 };
    const { session, memory } = start(state, { timings }, slowReader(timings.idleMs * 1.5));
    const code = await codeOf(session);
    const { peer } = await introducedPhone(memory.connect(), code, dek, state.vaultId);
    await peer.send(KIND.stateRequest);
    await peer.expect(KIND.state, 10_000);
    const key = Object.keys(state.items).find((k) => k.startsWith('notes/')) as string;
    const body = new TextEncoder().encode(JSON.stringify({ records: [phoneRecord(state, key)] }));
    await peer.sendPieces(KIND.push, [body.subarray(0, 100), body.subarray(100, 200), body.subarray(200)]);
    expect(await peer.json(KIND.pushResult, 10_000)).toEqual({ applied: 1, restamped: 0 });
    await peer.send(KIND.done);
    expect(await settled(session)).toMatchObject({ phase: 'done', outcome: { applied: 1 } });
  });

  it('fails "locked" at once, without a code, when the vault is locked', async () => {
    const state = phoneState();
    const { session, memory, holds } = start(state);
    expect(session.state).toEqual({ phase: 'failed', reason: 'locked' });
    expect(holds()).toBe(0);
    expect(memory.state.listenerClosed).toBe(false);
  });

  it('closes the link and sends nothing when cancelled while waiting; FAIL "cancelled" once connected', async () => {
    const state = phoneState();
    const { dek } = await desktopVault(state);
    const waiting = start(state);
    await codeOf(waiting.session);
    waiting.session.cancel();
    expect(waiting.session.state).toEqual({ phase: 'failed', reason: 'cancelled' });
    await pause(10);
    expect(waiting.memory.state.listenerClosed).toBe(true);
    expect(waiting.holds()).toBe(0);

    const syncing = start(state);
    const code = await codeOf(syncing.session);
    const { peer } = await introducedPhone(syncing.memory.connect(), code, dek, state.vaultId);
    syncing.session.cancel();
    expect(await peer.json(KIND.fail)).toEqual({ reason: 'cancelled' });
    expect(await peer.next(1000)).toBeNull();
  });

  it.each([
    ['a chunk of a file nobody asked for', 'failed'],
    ['the desktop\'s cancel', 'cancelled'],
  ] as const)('tells the phone why before the end however late the host writes its sends: %s', async (what, reason) => {
    const state = phoneState();
    // Later than the session once waited for its last sends before it closed the link anyway.
    const { session, peer, memory, holds } = await introducedSession(state, {}, lateSends(700));
    if (what === 'the desktop\'s cancel') session.cancel();
    else await peer.send(KIND.fileChunk, Uint8Array.of(0, 1, 2));
    expect(await peer.json(KIND.fail)).toEqual({ reason });
    expect(await peer.next(3000)).toBeNull();
    expect(memory.state.transportClosed).toBe(true);
    expect(session.state).toEqual({ phase: 'failed', reason });
    expect(holds()).toBe(0);
  });

  it('closes the link after the phone\'s silence limit when the phone takes none of its last sends', async () => {
    const state = phoneState();
    const idleMs = 1500;
    let taken = true;
    const { session, memory, holds } = await introducedSession(state, { timings: { idleMs } }, lateSends(() => (taken ? 0 : Infinity)));
    taken = false;
    session.cancel();
    expect(session.state).toEqual({ phase: 'failed', reason: 'cancelled' });
    await pause(idleMs / 2);
    expect(memory.state.transportClosed).toBe(false);
    for (let i = 0; i < 100 && !memory.state.transportClosed; i++) await pause(10);
    expect(memory.state.transportClosed).toBe(true);
    expect(holds()).toBe(0);
  });

  it('refuses a PUSH while another import session is open, writing nothing', async () => {
    const state = phoneState();
    const { dek } = await desktopVault(state);
    // The receiving half as the desktop's worker is steered: the key it is given, and its close.
    const keys: Uint8Array[] = [];
    let receiverCloses = 0;
    const { session, memory } = start(state, {}, (link) => spiedReceiver(link, keys, () => (receiverCloses += 1)));
    const code = await codeOf(session);
    const { peer } = await introducedPhone(memory.connect(), code, dek, state.vaultId);
    expect(keys).toHaveLength(1);
    const before = host.liveCopyBytes;
    await host.invoke('db_import_begin', { snapshotFor: null });
    const key = Object.keys(state.items).find((k) => k.startsWith('notes/')) as string;
    await peer.sendPieces(KIND.push, [new TextEncoder().encode(JSON.stringify({ records: [phoneRecord(state, key)] }))]);
    expect(await peer.json(KIND.fail)).toEqual({ reason: 'failed' });
    expect(await settled(session)).toEqual({ phase: 'failed', reason: 'failed' });
    await host.invoke('db_import_abort');
    expect(host.liveCopyBytes).toEqual(before);
  });

  it('stops at a lock in the middle of the merge: the import is aborted, the copy unchanged, no staged file left', async () => {
    // Past the first staged write, so a staged file is on disk when the vault locks.
    const bytes = storedText(1_500_000);
    const { state, record } = vaultWithFile(bytes);
    const { dek } = await desktopVault(state);
    // The receiving half as the desktop's worker is steered: the key it is given, and its close.
    const keys: Uint8Array[] = [];
    let receiverCloses = 0;
    const { session, memory } = start(state, {}, (link) => spiedReceiver(link, keys, () => (receiverCloses += 1)));
    const code = await codeOf(session);
    const { peer } = await introducedPhone(memory.connect(), code, dek, state.vaultId);
    expect(keys).toHaveLength(1);
    const before = host.liveCopyBytes;
    await peer.sendPieces(KIND.push, [new TextEncoder().encode(JSON.stringify({ records: [record] }))]);
    await peer.expect(KIND.fileRequest);
    const first = 27 * 40_000;
    for (let at = 0; at < first; at += 40_000) await peer.send(KIND.fileChunk, new Uint8Array([1, ...bytes.subarray(at, at + 40_000)]));
    for (let i = 0; i < 200 && host.staged.size === 0; i++) await pause(5);
    expect(host.staged.size).toBe(1);
    const epoch = getLockEpoch();
    wipeDEK();
    expect(getLockEpoch()).toBe(epoch + 1);
    for (let at = first; at < bytes.length; at += 40_000) {
      await peer.send(KIND.fileChunk, new Uint8Array([at + 40_000 < bytes.length ? 1 : 0, ...bytes.subarray(at, at + 40_000)]));
    }
    expect(await settled(session)).toEqual({ phase: 'failed', reason: 'locked' });
    for (let i = 0; i < 100 && host.importOpen; i++) await pause(5);
    expect(host.importOpen).toBe(false);
    expect(host.liveCopyBytes).toEqual(before);
    expect(host.staged.size).toBe(0);
    // The receiver was closed (it wipes its own copy) and the session's copy of the key is wiped.
    expect(receiverCloses).toBe(1);
    expect(keys[0]?.every((byte) => byte === 0)).toBe(true);
  });

  it('ends "expired" when the code\'s life passes with nobody scanning it, and closes the link', async () => {
    const state = phoneState();
    await desktopVault(state);
    const base = Date.now();
    let calls = 0;
    // The code is written at `base`; the next reading of the clock is 50 ms before its end.
    const { session, memory } = start(state, { now: () => base + (calls++ === 0 ? 0 : 179_950) });
    await codeOf(session);
    expect(await settled(session)).toEqual({ phase: 'failed', reason: 'expired' });
    expect(memory.state.listenerClosed).toBe(true);
  });
});
