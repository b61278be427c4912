/** @jest-environment node */
// STATE and PUSH bodies in pieces over the showing side's link: the size bound, the pinging while one
// comes in, and pieces of two bodies mixed.
import { wipeDEK } from '../../core/dataKey/holder';
import { useFakeHost } from '../../test/fakeHost';
import { desktopVault, introducedPhone, phoneRecord, phoneState } from '../../test/directPeers';
import { codeOf, introducedSession, settled, start, text } from '../../test/showingSession';
import { FILE_CHUNK_BYTES, KIND, MAX_STATE_BYTES } from './protocol';

jest.mock('../../core/host/ipc', () => jest.requireActual('../../test/fakeHost').fakeIpc);

const host = useFakeHost();

afterEach(() => wipeDEK());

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
    const { session, peer } = await introducedSession(state);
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

  it('pings from its STATE on, while the PUSH it waits for has yet to come', async () => {
    const state = phoneState();
    const { dek } = await desktopVault(state);
    // However long the phone's PUSH takes to reach this side whole, the phone hears from it.
    const { session, memory } = start(state, { timings: { handshakeMs: 10_000, idleMs: 10_000, pingMs: 200 } });
    const code = await codeOf(session);
    const { peer } = await introducedPhone(memory.connect(), code, dek, state.vaultId);
    await peer.send(KIND.stateRequest);
    expect(text(await peer.expect(KIND.state))).toBe('\u0000{"records":[]}');
    const pings = () => peer.received.filter((m) => m.kind === KIND.ping).length;
    for (let i = 0; i < 100 && pings() === 0; i++) expect(await peer.next(50)).toBeNull();
    expect(pings()).toBeGreaterThan(0);
    const key = Object.keys(state.items).find((k) => k.startsWith('notes/')) as string;
    await peer.sendPieces(KIND.push, [new TextEncoder().encode(JSON.stringify({ records: [phoneRecord(state, key)] }))]);
    expect(await peer.json(KIND.pushResult)).toEqual({ applied: 1, restamped: 0 });
    await peer.send(KIND.done);
    expect(await settled(session)).toMatchObject({ phase: 'done', outcome: { applied: 1 } });
  });

  it.each([
    ['with characters cut between pieces is taken', false],
    ['with bytes that are not UTF-8 fails the session', true],
  ] as const)('a body %s', async (_, broken) => {
    const state = phoneState();
    const { session, peer } = await introducedSession(state);
    const key = Object.keys(state.items).find((k) => k.startsWith('notes/')) as string;
    const body = new TextEncoder().encode(JSON.stringify({ records: [phoneRecord(state, key)], note: 'Schlüssel 🔑 ключ' }));
    const key4 = body.indexOf(0xf0);
    if (broken) body[key4 + 2] = 0xff;
    // Every piece but the first starts inside a character.
    const cuts = [body.indexOf(0xc3) + 1, key4 + 1, key4 + 3, body.indexOf(0xd0) + 1];
    const pieces = [0, ...cuts].map((at, i) => body.subarray(at, cuts[i] ?? body.length));
    await peer.sendPieces(KIND.push, pieces);
    if (broken) {
      expect(await peer.json(KIND.fail)).toEqual({ reason: 'failed' });
      expect(await settled(session)).toEqual({ phase: 'failed', reason: 'failed' });
    } else {
      expect(await peer.json(KIND.pushResult)).toEqual({ applied: 1, restamped: 0 });
    }
  });

  it('a STATE piece while a PUSH is being joined fails the session', async () => {
    const state = phoneState();
    const { session, peer } = await introducedSession(state);
    await peer.send(KIND.push, new Uint8Array([1, 123]));
    await peer.send(KIND.state, new Uint8Array([0, 125]));
    expect(await peer.json(KIND.fail)).toEqual({ reason: 'failed' });
    expect(await settled(session)).toEqual({ phase: 'failed', reason: 'failed' });
  });
});
