/** @jest-environment node */
// The files a push names, taken from a scripted phone over the showing side's link: chunks and
// acknowledgements, files asked for ahead within the send window, and what a broken file does.
import { prepareOffer } from '../../../tools/phone-sim/src/direct';
import { expectedVault } from '../../../tools/phone-sim/src/sync';
import { wipeDEK } from '../../core/dataKey/holder';
import { useFakeHost } from '../../test/fakeHost';
import { desktopMatches } from '../../test/syncFolders';
import { desktopVault, introducedPhone, phoneState, sha256Hex } from '../../test/directPeers';
import { codeOf, introducedSession, pause, settled, spiedReceiver, start, storedText, text, vaultWithFile } from '../../test/showingSession';
import { FILE_CHUNK_BYTES, KIND, WINDOW_BYTES } from './protocol';
import type { DirectSyncSession } from './session';

jest.mock('../../core/host/ipc', () => jest.requireActual('../../test/fakeHost').fakeIpc);

const host = useFakeHost();

afterEach(() => wipeDEK());

describe('files from the phone', () => {
  it('takes a 3 MiB file in 64 chunks, acknowledged after 22, 44 and the last', async () => {
    const bytes = storedText(3_145_728);
    const { state, record } = vaultWithFile(bytes);
    const { session, peer } = await introducedSession(state);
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
    const { session, peer } = await introducedSession(state);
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
    const { session, peer } = await introducedSession(state);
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
