/** @jest-environment node */
// The receiving half of a phone link, on the page's thread and in the link's worker: handshake
// frames one at a time, messages opened in order under the key the handshake gave, a broken link
// ending it, and the key gone once it is closed.
import { chacha20poly1305 } from '@noble/ciphers/chacha.js';

import { frame } from '../phoneLink';
import { LinkReceiver, type Inbound } from './linkReceiver';
import { handle } from './linkWorker';

const KEY = new Uint8Array(32).map((_, i) => i + 1);

function sealed(counter: number, text: string, key = KEY): Uint8Array {
  const nonce = new Uint8Array(12);
  new DataView(nonce.buffer).setUint32(4, counter, true);
  return frame(chacha20poly1305(key, nonce).encrypt(new Uint8Array(Buffer.from(text))));
}

function joined(...parts: Uint8Array[]): Uint8Array {
  return new Uint8Array(Buffer.concat(parts));
}

const shown = (items: Inbound[]) => items.map((item) => (item.kind === 'bad' ? 'bad' : `${item.kind}:${Buffer.from(item.body).toString()}`));
const b64 = (bytes: Uint8Array) => Buffer.from(bytes).toString('base64');

describe('the link receiver', () => {
  it('hands on one handshake frame at a time, then opens what followed it under the key, counting from n', () => {
    const receiver = new LinkReceiver();
    const hello = frame(new Uint8Array(Buffer.from('e, es')));
    // The handshake's reply and the first two messages in one read, the third cut across two.
    const third = sealed(7, 'third');
    const first = receiver.push(joined(hello, sealed(5, 'first'), sealed(6, 'second'), third.subarray(0, 9)));
    expect(shown(first)).toEqual(['frame:e, es']);
    expect(receiver.open(KEY, 5).map((item) => item.kind)).toEqual(['message', 'message']);
    expect(shown(receiver.push(third.subarray(9)))).toEqual(['message:third']);
  });

  it('lets the next handshake frame through only when told the handshake goes on', () => {
    const receiver = new LinkReceiver();
    expect(shown(receiver.push(joined(frame(Uint8Array.of(65)), frame(Uint8Array.of(66)))))).toEqual(['frame:A']);
    expect(shown(receiver.push(frame(Uint8Array.of(67))))).toEqual([]);
    expect(shown(receiver.next())).toEqual(['frame:B']);
    expect(shown(receiver.next())).toEqual(['frame:C']);
  });

  it.each([
    { name: 'a message under another key', bad: sealed(1, 'x', new Uint8Array(32).fill(9)) },
    { name: 'a message out of turn', bad: sealed(2, 'x') },
    { name: 'a frame shorter than a tag', bad: frame(new Uint8Array(15)) },
  ])('ends at $name: what came before it is handed on, nothing after', ({ bad }) => {
    const receiver = new LinkReceiver();
    receiver.open(KEY, 0);
    expect(shown(receiver.push(joined(sealed(0, 'ok'), bad, sealed(1, 'later'))))).toEqual(['message:ok', 'bad']);
    expect(shown(receiver.push(sealed(1, 'later')))).toEqual([]);
  });

  it('wipes its key when closed and opens nothing more', () => {
    const receiver = new LinkReceiver();
    const given = new Uint8Array(KEY);
    receiver.open(given, 0);
    const held = (receiver as unknown as { key: Uint8Array | null }).key as Uint8Array;
    expect(held).not.toBe(given);
    receiver.close();
    expect(held.every((byte) => byte === 0)).toBe(true);
    expect((receiver as unknown as { key: Uint8Array | null }).key).toBeNull();
    expect(receiver.push(sealed(0, 'after'))).toEqual([]);
  });
});

describe('the link worker', () => {
  it('decodes the host text and gives each message in a buffer of its own, to move rather than copy', () => {
    const receiver = new LinkReceiver();
    const key = new Uint8Array(KEY);
    expect(handle(receiver, { t: 'open', key, n: 0 })).toBeNull();
    // The key it was handed is wiped once the receiver has its own copy.
    expect(key.every((byte) => byte === 0)).toBe(true);
    const answer = handle(receiver, { t: 'data', text: b64(joined(sealed(0, 'one'), sealed(1, 'two'))) });
    expect(answer?.reply.t).toBe('in');
    const items = (answer?.reply as { items: Inbound[] }).items;
    expect(shown(items)).toEqual(['message:one', 'message:two']);
    expect(answer?.transfer).toEqual(items.map((item) => (item as { body: Uint8Array }).body.buffer));
    for (const item of items) expect((item as { body: Uint8Array }).body.byteLength).toBe((item as { body: Uint8Array }).body.buffer.byteLength);
  });

  it('answers every text of the link, even one that completes nothing, so the page can tell the host it was read', () => {
    const receiver = new LinkReceiver();
    expect(handle(receiver, { t: 'data', text: b64(Uint8Array.of(0)) })?.reply).toEqual({ t: 'in', items: [], read: true });
    expect(handle(receiver, { t: 'next' })).toBeNull();
  });

  it('answers the link end after what came before it, a close once the key is wiped, and bad text as a broken link', () => {
    const receiver = new LinkReceiver();
    expect(handle(receiver, { t: 'end' })?.reply).toEqual({ t: 'end' });
    expect(handle(receiver, { t: 'data', text: '***' })?.reply).toEqual({ t: 'in', items: [{ kind: 'bad' }], read: true });
    const other = new LinkReceiver();
    handle(other, { t: 'open', key: new Uint8Array(KEY), n: 0 });
    expect(handle(other, { t: 'close' })?.reply).toEqual({ t: 'closed' });
    expect((other as unknown as { key: Uint8Array | null }).key).toBeNull();
  });
});
