/** @jest-environment node */
// The showing side of a direct sync against phones in memory: one scripted message by message on the
// page's Noise, and the simulated phone (tools/phone-sim) on Node's crypto. The desktop's vault lives
// in the fake host's real SQLite; every write goes through its import sessions and staged files.
import { randomBytes } from 'node:crypto';

import { directSync, prepareOffer } from '../../../tools/phone-sim/src/direct';
import { deleteItems, editItems, deviceFor, type PhoneState } from '../../../tools/phone-sim/src/sync/phoneVault';
import { expectedVault } from '../../../tools/phone-sim/src/sync';
import { toByteArray } from '../../core/crypto';
import { getLockEpoch, wipeDEK } from '../../core/dataKey/holder';
import { useFakeHost } from '../../test/fakeHost';
import { desktopMatches } from '../../test/syncFolders';
import { desktopVault, introducedPhone, memoryLink, phoneRecord, phoneState, scriptedPhone, sha256Hex } from '../../test/directPeers';
import { importWrites, stagedFileSink } from './desktop';
import { frame } from '../phoneLink';
import { receiveInThread } from './linkReceiver';
import { FILE_CHUNK_BYTES, KIND, MAX_FAILED_PEERS, MAX_STATE_BYTES, WINDOW_BYTES, type DirectLink, type DirectSyncDeps, type DirectSyncState, type LinkTransport } from './protocol';
import { startShowingCode, type DirectSyncSession } from './session';

jest.mock('../../core/host/ipc', () => jest.requireActual('../../test/fakeHost').fakeIpc);

const host = useFakeHost();
const text = (bytes: Uint8Array) => new TextDecoder().decode(bytes);
const FAST = { handshakeMs: 300, idleMs: 400, pingMs: 100 };

afterEach(() => wipeDEK());

function start(state: PhoneState, overrides: Partial<DirectSyncDeps> = {}, wrap = (link: DirectLink) => link) {
  const memory = memoryLink();
  let holds = 0;
  const deps: DirectSyncDeps = {
    link: wrap(memory.link),
    vaultId: state.vaultId,
    deviceName: 'Linux computer',
    now: () => Date.now(),
    hold: () => {
      holds += 1;
      return () => (holds -= 1);
    },
    hashFile: () => Promise.reject(new Error('not used on the desktop')),
    oneWay: { writes: importWrites(state.vaultId), receiveFile: (blob) => stagedFileSink(blob) },
    ...overrides,
  };
  const session = startShowingCode(deps);
  const states: DirectSyncState[] = [];
  session.subscribe((next) => states.push(next));
  return { session, memory, states, holds: () => holds };
}

// The link with a receiving half of its own, as the desktop's is: it keeps each key the session hands
// over (the very array) and counts the receiver's closes.
function spiedReceiver(link: DirectLink, keys: Uint8Array[], onClose: () => void): DirectLink {
  const spy = (transport: LinkTransport): LinkTransport => ({
    send: (bytes) => transport.send(bytes),
    setHandlers: (handlers) => transport.setHandlers(handlers),
    close: () => transport.close(),
    receive: (handlers) => {
      const inner = receiveInThread((next) => transport.setHandlers(next), handlers);
      return {
        next: () => inner.next(),
        open: (key, n) => {
          keys.push(key);
          inner.open(key, n);
        },
        close: () => {
          onClose();
          inner.close();
        },
      };
    },
  });
  return {
    connect: link.connect,
    listen: async () => {
      const listener = await link.listen();
      return { ...listener, nextPeer: () => listener.nextPeer().then(spy), close: () => listener.close() };
    },
  };
}

function settled(session: DirectSyncSession, timeoutMs = 20_000): Promise<DirectSyncState> {
  return new Promise((resolve, reject) => {
    const check = () => {
      const state = session.state;
      if (state.phase === 'done' || state.phase === 'failed') {
        unsubscribe();
        clearTimeout(timer);
        resolve(state);
      }
    };
    const unsubscribe = session.subscribe(check);
    const timer = setTimeout(() => reject(new Error(`the session is still ${session.state.phase}`)), timeoutMs);
    check();
  });
}

async function codeOf(session: DirectSyncSession): Promise<string> {
  for (let i = 0; i < 200 && session.state.phase !== 'waiting'; i++) await new Promise((r) => setTimeout(r, 5));
  const state = session.state;
  if (state.phase !== 'waiting') throw new Error(`no code: ${JSON.stringify(state)}`);
  return state.code;
}

// A stored file is the text of a sealed payload: base64, one byte per character.
const storedText = (size: number) => new Uint8Array(Buffer.from(randomBytes(size).toString('base64').slice(0, size), 'latin1'));

const pause = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

// A vault with one credential and one document whose stored file the test chooses.
function vaultWithFile(bytes: Uint8Array) {
  const state = phoneState();
  const documentKey = Object.keys(state.items).find((key) => key.startsWith('documents/')) as string;
  const record = phoneRecord(state, documentKey);
  record.blobs = { encrypted_file_path: { id: sha256Hex(bytes), size: bytes.length } };
  return { state, record };
}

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

describe('files from the phone', () => {
  it('takes a 3 MiB file in 64 chunks, acknowledged after 22, 44 and the last', async () => {
    const bytes = storedText(3_145_728);
    const { state, record } = vaultWithFile(bytes);
    const { dek } = await desktopVault(state);
    const { session, memory } = start(state);
    const code = await codeOf(session);
    const { peer } = await introducedPhone(memory.connect(), code, dek, state.vaultId);
    await peer.sendPieces(KIND.push, [new TextEncoder().encode(JSON.stringify({ records: [record] }))]);
    const request = await peer.json(KIND.fileRequest);
    expect(request).toEqual({ id: sha256Hex(bytes) });
    const acks: { n: number; after: number }[] = [];
    let chunks = 0;
    for (let at = 0; at < bytes.length; at += FILE_CHUNK_BYTES) {
      const end = Math.min(at + FILE_CHUNK_BYTES, bytes.length);
      const body = new Uint8Array(1 + end - at);
      body[0] = end < bytes.length ? 1 : 0;
      body.set(bytes.subarray(at, end), 1);
      await peer.send(KIND.fileChunk, body);
      chunks += 1;
    }
    expect(chunks).toBe(64);
    for (;;) {
      const message = await peer.next();
      if (!message || message.kind === KIND.pushResult) break;
      if (message.kind === KIND.fileAck) acks.push({ n: JSON.parse(text(message.body)).n, after: 0 });
    }
    expect(acks.map((a) => a.n)).toEqual([1_081_344, 2_162_688, 3_145_728]);
    await peer.send(KIND.done);
    expect(await settled(session)).toMatchObject({ phase: 'done', outcome: { applied: 1, waiting: 0 } });
    const stored = host.rows('SELECT encrypted_file_path FROM documents WHERE id = ?', record.itemId as string)[0]?.encrypted_file_path;
    expect(typeof stored).toBe('string');
  });

  it.each([
    ['a last chunk one byte short makes the record wait', 'short', 'done'],
    ['bytes whose hash is not the blob id make the record wait', 'mismatch', 'done'],
    ['a chunk past the announced size fails the session', 'overflow', 'failed'],
  ] as const)('%s', async (_name, fault, phase) => {
    const bytes = storedText(100_000);
    const { state, record } = vaultWithFile(bytes);
    const { dek } = await desktopVault(state);
    const { session, memory } = start(state);
    const code = await codeOf(session);
    const { peer } = await introducedPhone(memory.connect(), code, dek, state.vaultId);
    await peer.sendPieces(KIND.push, [new TextEncoder().encode(JSON.stringify({ records: [record] }))]);
    await peer.expect(KIND.fileRequest);
    const served = fault === 'short' ? bytes.subarray(0, bytes.length - 1) : fault === 'overflow' ? new Uint8Array([...bytes, 0]) : bytes.map((b, i) => (i === 5 ? b ^ 1 : b));
    await peer.send(KIND.fileChunk, new Uint8Array([1, ...served.subarray(0, 60_000)]));
    await peer.send(KIND.fileChunk, new Uint8Array([0, ...served.subarray(60_000)]));
    if (phase === 'failed') {
      expect(await peer.json(KIND.fail)).toEqual({ reason: 'failed' });
      expect(await settled(session)).toEqual({ phase: 'failed', reason: 'failed' });
    } else {
      expect(await peer.json(KIND.fileAck)).toEqual({ n: served.length });
      expect(await peer.json(KIND.pushResult)).toEqual({ applied: 0, restamped: 0 });
      await peer.send(KIND.done);
      expect(await settled(session)).toMatchObject({ phase: 'done', outcome: { applied: 0, waiting: 1 } });
    }
    expect(host.rows('SELECT id FROM documents WHERE id = ?', record.itemId as string)).toEqual([]);
    expect(host.staged.size).toBe(0);
  });

  it('takes a file of no bytes whose id is the hash of nothing', async () => {
    const { state, record } = vaultWithFile(new Uint8Array(0));
    const { dek } = await desktopVault(state);
    const { session, memory } = start(state);
    const code = await codeOf(session);
    const { peer } = await introducedPhone(memory.connect(), code, dek, state.vaultId);
    await peer.sendPieces(KIND.push, [new TextEncoder().encode(JSON.stringify({ records: [record] }))]);
    await peer.expect(KIND.fileRequest);
    await peer.send(KIND.fileChunk, Uint8Array.of(0));
    expect(await peer.json(KIND.fileAck)).toEqual({ n: 0 });
    expect(await peer.json(KIND.pushResult)).toEqual({ applied: 1, restamped: 0 });
    expect(host.rows('SELECT encrypted_file_path FROM documents WHERE id = ?', record.itemId as string)).toEqual([{ encrypted_file_path: '' }]);
  });
});

type Scripted = Awaited<ReturnType<typeof introducedPhone>>['peer'];
type Serving = 'whole' | 'missing' | 'short' | 'overflow' | 'partly';

// Serves the desktop's file requests as a phone does: one after the other in the order asked, and
// only once `ahead` requests are in, so the desktop must ask before the first file is over. It notes
// the bytes asked for and not yet sent, and stops at the first message that is not about files (or
// after a file served `partly`: its first three quarters).
async function serveAsked(peer: Scripted, served: ReadonlyMap<string, Uint8Array>, ahead: number, how: (id: string) => Serving = () => 'whole') {
  const queue: string[] = [];
  const asked: string[] = [];
  const sizes = new Set([...served.values()].map((bytes) => bytes.length));
  let mostAsked = 0;
  // Acknowledgements that name a whole file's size: a file read to its end.
  let wholeAcks = 0;
  for (;;) {
    while (queue.length === 0 || asked.length < ahead) {
      const message = await peer.next();
      if (!message) return { asked, mostAsked, wholeAcks, last: null };
      if (message.kind === KIND.fileAck) {
        if (sizes.has((JSON.parse(text(message.body)) as { n: number }).n)) wholeAcks += 1;
        continue;
      }
      if (message.kind !== KIND.fileRequest) return { asked, mostAsked, wholeAcks, last: message };
      const { id } = JSON.parse(text(message.body)) as { id: string };
      queue.push(id);
      asked.push(id);
      mostAsked = Math.max(mostAsked, queue.reduce((sum, next) => sum + (served.get(next)?.length ?? 0), 0));
    }
    const id = queue.shift() as string;
    const bytes = served.get(id) as Uint8Array;
    const fault = how(id);
    if (fault === 'missing') {
      await peer.send(KIND.fileMissing);
      continue;
    }
    const sent = fault === 'short' ? bytes.subarray(0, bytes.length - 1) : fault === 'overflow' ? new Uint8Array([...bytes, 0]) : fault === 'partly' ? bytes.subarray(0, Math.floor(bytes.length * 0.75)) : bytes;
    let at = 0;
    do {
      const end = Math.min(at + FILE_CHUNK_BYTES, sent.length);
      const body = new Uint8Array(1 + end - at);
      body[0] = end < sent.length || fault === 'partly' ? 1 : 0;
      body.set(sent.subarray(at, end), 1);
      await peer.send(KIND.fileChunk, body);
      at = end;
    } while (at < sent.length);
    if (fault === 'partly') return { asked, mostAsked, wholeAcks, last: null, rest: bytes.subarray(sent.length) };
  }
}

// The phone's whole vault as a simulated phone offers it: its records and the stored file of each blob.
function offered(state: ReturnType<typeof phoneState>) {
  const offer = prepareOffer(state, new Set());
  const ids = new Map<string, string>();
  for (const record of offer.records as { kind: string; itemId: string; blobs: Record<string, { id: string }> }[]) {
    for (const [column, blob] of Object.entries(record.blobs)) ids.set(`${record.kind}/${record.itemId}/${column}`, blob.id);
  }
  return { ...offer, served: offer.served as Map<string, Uint8Array>, blobOf: (key: string, column = 'encrypted_file_path') => ids.get(`${key}/${column}`) as string };
}

describe('files asked for ahead', () => {
  it('asks for the next files while one arrives, within the send window, and takes each in the order asked', async () => {
    // Stored files of about 1.6 MB: two fit in the window, a third does not.
    const state = phoneState({ docs: 4, docBytes: 900_000 });
    const { dek } = await desktopVault(state);
    const offer = offered(state);
    const { session, memory, states } = start(state);
    const code = await codeOf(session);
    const { peer } = await introducedPhone(memory.connect(), code, dek, state.vaultId);
    await peer.sendPieces(KIND.push, [offer.body]);
    const { asked, mostAsked, last } = await serveAsked(peer, offer.served, 2);
    expect(last?.kind).toBe(KIND.pushResult);
    expect(new Set(asked)).toEqual(new Set(offer.served.keys()));
    expect(asked).toHaveLength(offer.served.size);
    expect(mostAsked).toBeGreaterThan(offer.served.get(asked[0] as string)?.length as number);
    expect(mostAsked).toBeLessThanOrEqual(WINDOW_BYTES);
    await peer.send(KIND.done);
    expect(await settled(session)).toMatchObject({ phase: 'done', outcome: { applied: offer.records.length, waiting: 0 } });
    expect(states.filter((s) => s.phase === 'syncing').at(-1)).toMatchObject({ files: offer.served.size });
    await desktopMatches(host, expectedVault(state));
    expect(host.staged.size).toBe(0);
  });

  it.each([
    ['a missing file makes its record wait and the files after it still come', 'missing', 'documents', 'done'],
    ['a file one byte short makes its record wait and the files after it still come', 'short', 'documents', 'done'],
    // The thumbnail was asked for with the recording; once the recording cannot be had, it is read and dropped.
    ['a recording one byte short: its thumbnail, asked for already, is read and dropped', 'short', 'messages', 'done'],
    ['a chunk past the size fails the session, writing nothing', 'overflow', 'documents', 'failed'],
  ] as const)('%s', async (_name, fault, kind, phase) => {
    const state = phoneState({ docs: 2, docBytes: 60_000 });
    const { dek } = await desktopVault(state);
    const offer = offered(state);
    const key = Object.keys(state.items).find((k) => k.startsWith(`${kind}/`) && Object.keys(state.items[k]?.files ?? {}).length === (kind === 'messages' ? 2 : 1) && (state.items[k]?.files.encrypted_file_path?.size ?? 0) > 0) as string;
    const broken = offer.blobOf(key);
    const before = host.liveCopyBytes;
    const { session, memory } = start(state);
    const code = await codeOf(session);
    const { peer } = await introducedPhone(memory.connect(), code, dek, state.vaultId);
    await peer.sendPieces(KIND.push, [offer.body]);
    const { asked, wholeAcks, last } = await serveAsked(peer, offer.served, 2, (id) => (id === broken ? fault : 'whole'));
    expect(asked).toContain(broken);
    if (phase === 'failed') {
      expect(last?.kind).toBe(KIND.fail);
      expect(JSON.parse(text(last?.body as Uint8Array))).toEqual({ reason: 'failed' });
      expect(await settled(session)).toEqual({ phase: 'failed', reason: 'failed' });
      for (let i = 0; i < 100 && host.importOpen; i++) await pause(5);
      expect(host.liveCopyBytes).toEqual(before);
    } else {
      // Every file asked for was read to its end and acknowledged before the counts, the thumbnail too.
      expect(asked).toHaveLength(offer.served.size);
      expect(last?.kind).toBe(KIND.pushResult);
      expect(wholeAcks).toBe(asked.length - 1);
      await peer.send(KIND.done);
      expect(await settled(session)).toMatchObject({ phase: 'done', outcome: { applied: offer.records.length - 1, waiting: 1 } });
      const itemId = key.split('/')[1] as string;
      expect(host.rows(`SELECT id FROM ${kind} WHERE id = ?`, itemId)).toEqual([]);
      const other = Object.keys(state.items).find((k) => k.startsWith('documents/') && k !== key && (state.items[k]?.files.encrypted_file_path?.size ?? 0) > 0) as string;
      expect(host.rows('SELECT id FROM documents WHERE id = ?', other.split('/')[1] as string)).toHaveLength(1);
    }
    expect(host.staged.size).toBe(0);
  });

  it.each([
    ['cancelled', (session: DirectSyncSession) => session.cancel()],
    ['locked', () => wipeDEK()],
  ] as const)('ends "%s" in the middle of a file with the next one asked: keys wiped, nothing staged, nothing written', async (reason, stop) => {
    const state = phoneState({ docs: 3, docBytes: 900_000 });
    const { dek } = await desktopVault(state);
    const offer = offered(state);
    const keys: Uint8Array[] = [];
    const { session, memory, holds } = start(state, {}, (link) => spiedReceiver(link, keys, () => {}));
    const code = await codeOf(session);
    const { peer } = await introducedPhone(memory.connect(), code, dek, state.vaultId);
    const before = host.liveCopyBytes;
    await peer.sendPieces(KIND.push, [offer.body]);
    // The small files whole, then three quarters of the first large one (past a staged write) while
    // the next one is asked.
    let whole = 0;
    const { rest } = await serveAsked(peer, offer.served, 2, (id) => ((offer.served.get(id)?.length ?? 0) < 1_500_000 ? (whole++, 'whole') : 'partly'));
    let message = await peer.next();
    while (message?.kind === KIND.fileAck) message = await peer.next();
    expect(message?.kind).toBe(KIND.fileRequest);
    for (let i = 0; i < 200 && host.staged.size < whole + 1; i++) await pause(5);
    expect(host.staged.size).toBe(whole + 1);
    stop(session);
    if (reason === 'cancelled') {
      do message = await peer.next();
      while (message && message.kind !== KIND.fail);
      expect(JSON.parse(text(message?.body as Uint8Array))).toEqual({ reason });
    } else {
      // The lock is noticed at the merge's next check, once this file is over.
      const left = rest as Uint8Array;
      for (let at = 0; at < left.length; at += FILE_CHUNK_BYTES) {
        await peer.send(KIND.fileChunk, new Uint8Array([at + FILE_CHUNK_BYTES < left.length ? 1 : 0, ...left.subarray(at, at + FILE_CHUNK_BYTES)]));
      }
    }
    expect(await settled(session)).toEqual({ phase: 'failed', reason });
    for (let i = 0; i < 100 && (host.importOpen || holds() > 0); i++) await pause(5);
    expect(host.importOpen).toBe(false);
    expect(host.liveCopyBytes).toEqual(before);
    expect(host.staged.size).toBe(0);
    expect(holds()).toBe(0);
    expect(keys[0]?.every((byte) => byte === 0)).toBe(true);
  });
});

describe('big bodies', () => {
  // A PUSH whose joined JSON is exactly `size` bytes: no records, padded.
  function pushOfSize(size: number): Uint8Array {
    const head = '{"records":[],"pad":"';
    const tail = '"}';
    return new Uint8Array(Buffer.from(head + 'x'.repeat(size - head.length - tail.length) + tail, 'latin1'));
  }

  it.each([
    [MAX_STATE_BYTES, 'taken'],
    [MAX_STATE_BYTES + 1, 'refused'],
  ] as const)('a joined body of %i bytes is %s', async (size, outcome) => {
    // 64 MiB through the cipher and the JSON reader takes a while on a busy machine.
    const state = phoneState();
    const { dek } = await desktopVault(state);
    const { session, memory } = start(state);
    const code = await codeOf(session);
    const { peer } = await introducedPhone(memory.connect(), code, dek, state.vaultId);
    const body = pushOfSize(size);
    const pieces: Uint8Array[] = [];
    for (let at = 0; at < body.length; at += FILE_CHUNK_BYTES) pieces.push(body.subarray(at, at + FILE_CHUNK_BYTES));
    await peer.sendPieces(KIND.push, pieces);
    if (outcome === 'taken') {
      const result = await peer.next(120_000);
      expect(result && { kind: result.kind, body: text(result.body) }).toEqual({ kind: KIND.pushResult, body: '{"applied":0,"restamped":0}' });
    }
    else {
      const failed = await peer.next(120_000);
      expect(failed && { kind: failed.kind, body: text(failed.body) }).toEqual({ kind: KIND.fail, body: '{"reason":"failed"}' });
      expect(await settled(session)).toEqual({ phase: 'failed', reason: 'failed' });
    }
  }, 240_000);

  it('pings from the first piece of a PUSH while the rest is on its way, then merges it once whole', async () => {
    const state = phoneState();
    const { dek } = await desktopVault(state);
    // The desktop's own idle time is long: only its pinging is looked at. Pings come further apart
    // than the phone's reads wait, so that a read ends between two of them.
    const { session, memory } = start(state, { timings: { handshakeMs: 10_000, idleMs: 10_000, pingMs: 200 } });
    const code = await codeOf(session);
    const { peer } = await introducedPhone(memory.connect(), code, dek, state.vaultId);
    const key = Object.keys(state.items).find((k) => k.startsWith('notes/')) as string;
    const body = new TextEncoder().encode(JSON.stringify({ records: [phoneRecord(state, key)] }));
    const half = Math.floor(body.length / 2);
    await peer.sendPieces(KIND.push, [body.subarray(0, half)], [1]);
    // The second piece is held back until the desktop has pinged.
    const pings = () => peer.received.filter((m) => m.kind === KIND.ping).length;
    for (let i = 0; i < 100 && pings() === 0; i++) expect(await peer.next(50)).toBeNull();
    expect(pings()).toBeGreaterThan(0);
    await peer.sendPieces(KIND.push, [body.subarray(half)], [0]);
    expect(await peer.json(KIND.pushResult)).toEqual({ applied: 1, restamped: 0 });
    await peer.send(KIND.done);
    expect(await settled(session)).toMatchObject({ phase: 'done', outcome: { applied: 1 } });
  });

  it('a STATE piece while a PUSH is being joined fails the session', async () => {
    const state = phoneState();
    const { dek } = await desktopVault(state);
    const { session, memory } = start(state);
    const code = await codeOf(session);
    const { peer } = await introducedPhone(memory.connect(), code, dek, state.vaultId);
    await peer.send(KIND.push, new Uint8Array([1, 123]));
    await peer.send(KIND.state, new Uint8Array([0, 125]));
    expect(await peer.json(KIND.fail)).toEqual({ reason: 'failed' });
    expect(await settled(session)).toEqual({ phase: 'failed', reason: 'failed' });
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
    const { dek } = await desktopVault(state);
    const { session, memory } = start(state);
    const code = await codeOf(session);
    const { peer } = await introducedPhone(memory.connect(), code, dek, state.vaultId);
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
