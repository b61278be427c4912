/** @jest-environment node */
// The desktop's wiring of a direct sync: the bridge over the host's raw link, staged files checked
// against their blob id, the import session around each push, and what the sheet and the bar get.
import { createHash } from 'node:crypto';

import { setDEK, wipeDEK } from '../../core/dataKey/holder';
import { StagedFileRef } from '../../core/host/fileBridge';
import { useFakeHost } from '../../test/fakeHost';
import { asDesktopOutcome, computerName, importWrites, stagedFileSink, startPhoneSync } from './desktop';
import { desktopLink, HOST_LINK_COMMANDS, LINK_SEND_PIECE, type LinkCommands, type LinkEvent, type LinkWorker } from './desktopLink';
import type { Inbound } from './linkReceiver';
import type { FromWorker, ToWorker } from './linkWorker';
import { FILE_CHUNK_BYTES, type LinkTransport } from './protocol';
import { TransferError } from '../phoneLink';

jest.mock('../../core/host/ipc', () => jest.requireActual('../../test/fakeHost').fakeIpc);

const host = useFakeHost();
const b64 = (text: string) => Buffer.from(text).toString('base64');
const sha256 = (bytes: Uint8Array) => createHash('sha256').update(bytes).digest('hex');

// The host's link commands in memory: the address only travels into the code, nothing is dialled.
function fakeCommands(info = { port: 41_000, addresses: ['192.168.1.20'] }) {
  let emit: (event: LinkEvent) => Promise<void> | void = () => {};
  const sent: Uint8Array[] = [];
  const sentTo: number[] = [];
  const refused: number[] = [];
  // The peer each link_close named; undefined for a close of the link as a whole.
  const closes: (number | undefined)[] = [];
  const commands: LinkCommands = {
    listen: async (onEvent) => {
      emit = onEvent;
      return info;
    },
    send: async (bytes, peer) => {
      sent.push(bytes);
      sentTo.push(peer);
    },
    refuse: async (peer) => {
      refused.push(peer);
    },
    close: async (peer) => {
      closes.push(peer);
    },
  };
  return { commands, emit: (event: LinkEvent) => emit(event), sent, sentTo, refused, closes: () => closes.length, closedFor: closes };
}

describe('the link bridge', () => {
  it('hands over data and a close that came before the handlers, in order, right after they are set', async () => {
    const fake = fakeCommands();
    const listener = await desktopLink(fake.commands).listen();
    expect([listener.port, listener.addresses]).toEqual([41_000, ['192.168.1.20']]);
    fake.emit({ type: 'accepted', peer: 7 });
    const transport: LinkTransport = await listener.nextPeer();
    fake.emit({ type: 'data', bytes: b64('one ') });
    fake.emit({ type: 'data', bytes: b64('two') });
    fake.emit({ type: 'closed' });
    const seen: string[] = [];
    transport.setHandlers({ onData: (bytes) => seen.push(Buffer.from(bytes).toString()), onClose: () => seen.push('closed') });
    expect(seen).toEqual(['one ', 'two', 'closed']);

    await transport.send(Uint8Array.of(1, 2));
    expect(fake.sent).toEqual([Uint8Array.of(1, 2)]);
    transport.close();
    transport.close();
    // The close names its peer: a newer link the user started meanwhile stays open.
    expect(fake.closedFor).toEqual([7]);
    await expect(transport.send(Uint8Array.of(3))).rejects.toEqual(new TransferError('closed'));
    // The link closes once, whoever closes it.
    listener.close();
    expect(fake.closes()).toBe(1);
  });

  it('takes peers one at a time: one let go is refused by its number and its later bytes are not read, one the host drops ends', async () => {
    const fake = fakeCommands();
    const listener = await desktopLink(fake.commands).listen();
    const first = listener.nextPeer();
    fake.emit({ type: 'accepted', peer: 1 });
    const stranger = await first;
    const seen: string[] = [];
    stranger.setHandlers({ onData: (bytes) => seen.push(`1:${Buffer.from(bytes).toString()}`), onClose: () => seen.push('1:end') });
    fake.emit({ type: 'data', bytes: b64('noise') });
    stranger.refuse?.();
    stranger.refuse?.();
    fake.emit({ type: 'data', bytes: b64('more noise') });
    fake.emit({ type: 'dropped' });
    expect(fake.refused).toEqual([1]);
    await expect(stranger.send(Uint8Array.of(1))).rejects.toEqual(new TransferError('closed'));

    // The next one the host drops by itself: it ends, and the listener waits on.
    fake.emit({ type: 'accepted', peer: 2 });
    const quiet = await listener.nextPeer();
    quiet.setHandlers({ onData: () => seen.push('2:data'), onClose: () => seen.push('2:end') });
    fake.emit({ type: 'dropped' });

    const third = listener.nextPeer();
    fake.emit({ type: 'accepted', peer: 3 });
    const phone = await third;
    await phone.send(Uint8Array.of(7));
    expect(fake.sentTo).toEqual([3]);
    expect(seen).toEqual(['1:noise', '2:end']);
    expect(fake.closes()).toBe(0);

    fake.emit({ type: 'closed' });
    await expect(listener.nextPeer()).rejects.toEqual(new TransferError('closed'));
  });

  it('rejects the peer when the link closes first, and the listener closes a link nobody joined', async () => {
    const fake = fakeCommands();
    const listener = await desktopLink(fake.commands).listen();
    fake.emit({ type: 'closed' });
    await expect(listener.nextPeer()).rejects.toEqual(new TransferError('closed'));
    listener.close();
    expect(fake.closedFor).toEqual([undefined]);
  });

  it('passes on the host\'s refusal of a send as its text', async () => {
    const fake = fakeCommands();
    fake.commands.send = () => Promise.reject('Connection reset by peer');
    const listener = await desktopLink(fake.commands).listen();
    fake.emit({ type: 'accepted' });
    await expect((await listener.nextPeer()).send(Uint8Array.of(1))).rejects.toThrow('Connection reset by peer');
  });

  it.each([
    ['no-wifi', 'no-wifi'],
    ['busy', 'failed'],
  ])('turns link_listen refused with "%s" into %s; the session ends "no-wifi" before any code', async (refusal, code) => {
    host.handle('link_listen', () => {
      throw jest.requireActual('../../test/fakeHost').rejectWith(refusal);
    });
    await expect(desktopLink().listen()).rejects.toMatchObject({ name: 'TransferError', code });

    setDEK(new Uint8Array(32).fill(3));
    try {
      const session = startPhoneSync('0b7e4c2a-5d1f-4e8a-9c3b-6a2d8f1e7c40');
      const phases: string[] = [];
      session.subscribe((state) => phases.push(state.phase));
      for (let i = 0; i < 100 && session.state.phase === 'starting'; i++) await new Promise((r) => setTimeout(r, 5));
      expect(session.state).toEqual({ phase: 'failed', reason: 'no-wifi' });
      expect(phases).toEqual(['failed']);
    } finally {
      wipeDEK();
    }
  });

  it('speaks to the host through link_listen with a channel, link_send with raw bytes and link_close', async () => {
    let channel = '';
    host.handle('link_listen', ({ args }) => {
      channel = args.onEvent as string;
      return { port: 40_001, addresses: ['10.0.0.2'] };
    });
    const bodies: Uint8Array[] = [];
    host.handle('link_send', ({ body }) => {
      bodies.push(body as Uint8Array);
      return null;
    });
    host.handle('link_close', () => null);
    const listener = await desktopLink().listen();
    expect(channel).toMatch(/^__CHANNEL__:\d+$/);
    host.sendToChannel(channel, { type: 'accepted', peer: 4 });
    const transport = await listener.nextPeer();
    await transport.send(Uint8Array.of(9, 8, 7));
    expect(bodies).toEqual([Uint8Array.of(9, 8, 7)]);
    transport.close();
    await new Promise((r) => setTimeout(r, 0));
    expect(host.calls.map((call) => call.cmd)).toEqual(['link_listen', 'link_send', 'link_close']);
    expect(host.calls[1]?.headers).toEqual({ 'bd-peer': '4' });
    expect(host.calls[2]?.args).toEqual({ peer: 4 });
  });

  it('sends a large message in pieces, each once the host has answered the one before, and stops at a refusal', async () => {
    const bodies: Uint8Array[] = [];
    let refuseAt = 0;
    host.handle('link_send', ({ body }) => {
      if (bodies.length + 1 === refuseAt) throw jest.requireActual('../../test/fakeHost').rejectWith('Broken pipe');
      bodies.push(body as Uint8Array);
      return null;
    });
    const message = Uint8Array.from({ length: 2 * LINK_SEND_PIECE + 5 }, (_, i) => i % 251);

    const release = host.pause('link_send');
    const sent = HOST_LINK_COMMANDS.send(message, 7);
    for (let i = 0; i < 10; i++) await Promise.resolve();
    expect(host.calls.filter((call) => call.cmd === 'link_send')).toHaveLength(1);
    release();
    await sent;
    expect(bodies.map((body) => body.length)).toEqual([LINK_SEND_PIECE, LINK_SEND_PIECE, 5]);
    expect(Buffer.concat(bodies).equals(Buffer.from(message))).toBe(true);
    expect(host.calls.every((call) => call.cmd !== 'link_send' || call.headers?.['bd-peer'] === '7')).toBe(true);

    bodies.length = 0;
    refuseAt = 2;
    await expect(HOST_LINK_COMMANDS.send(message, 7)).rejects.toBe('Broken pipe');
    expect(bodies.map((body) => body.length)).toEqual([LINK_SEND_PIECE]);
  });
});

// A worker that keeps what the page posts and answers when the test says.
function fakeWorker() {
  const posted: ToWorker[] = [];
  let terminated = false;
  const worker: LinkWorker = {
    onmessage: null,
    onerror: null,
    postMessage: (message) => {
      posted.push(message);
    },
    terminate: () => {
      terminated = true;
    },
  };
  return { worker, posted, answer: (message: FromWorker) => worker.onmessage?.({ data: message }), terminated: () => terminated };
}

describe('the link bridge with its worker', () => {
  afterEach(() => jest.useRealTimers());

  it('posts the host text to the worker in order, the link end after it, and hands on what the worker answers', async () => {
    const fake = fakeCommands();
    const { worker, posted, answer } = fakeWorker();
    const listener = await desktopLink(fake.commands, () => worker).listen();
    fake.emit({ type: 'accepted' });
    const transport = await listener.nextPeer();
    fake.emit({ type: 'data', bytes: 'AAEC' });
    const seen: (Inbound[] | 'closed')[] = [];
    const inbound = (transport.receive as NonNullable<LinkTransport['receive']>)({ onInbound: (items) => seen.push(items), onClose: () => seen.push('closed') });
    fake.emit({ type: 'data', bytes: 'AwQF' });
    fake.emit({ type: 'closed' });
    inbound.next();
    const key = new Uint8Array(32).fill(4);
    inbound.open(key, 2);
    expect(posted.map((message) => message.t)).toEqual(['data', 'data', 'end', 'next', 'open']);
    expect(posted.slice(0, 2)).toEqual([{ t: 'data', text: 'AAEC' }, { t: 'data', text: 'AwQF' }]);
    // The worker's copy of the key moves to it; the caller's own stays the caller's to wipe.
    expect(posted[4]).toMatchObject({ t: 'open', n: 2 });
    expect((posted[4] as { key: Uint8Array }).key).not.toBe(key);
    const items: Inbound[] = [{ kind: 'message', body: Uint8Array.of(13) }];
    answer({ t: 'in', items });
    answer({ t: 'end' });
    expect(seen).toEqual([items, 'closed']);
  });

  it('tells the host a text is taken once the worker has read it, in order, and every text at the worker\'s stop', async () => {
    const fake = fakeCommands();
    const { worker, answer } = fakeWorker();
    const listener = await desktopLink(fake.commands, () => worker).listen();
    fake.emit({ type: 'accepted', peer: 1 });
    const transport = await listener.nextPeer();
    const inbound = (transport.receive as NonNullable<LinkTransport['receive']>)({ onInbound: () => {}, onClose: () => {} });
    const taken: string[] = [];
    for (const text of ['AAEC', 'AwQF', 'BgcI']) void (fake.emit({ type: 'data', bytes: text }) as Promise<void>).then(() => taken.push(text));
    const settle = () => new Promise((r) => setTimeout(r, 0));
    await settle();
    expect(taken).toEqual([]);
    answer({ t: 'in', items: [], read: true });
    answer({ t: 'in', items: [] });
    await settle();
    expect(taken).toEqual(['AAEC']);
    inbound.close();
    answer({ t: 'closed' });
    await settle();
    expect(taken).toEqual(['AAEC', 'AwQF', 'BgcI']);
  });

  it('stops the worker once it has wiped its key, or after a second without its answer, and hands on nothing after a close', async () => {
    jest.useFakeTimers();
    for (const answers of [true, false]) {
      const fake = fakeCommands();
      const { worker, posted, answer, terminated } = fakeWorker();
      const listener = await desktopLink(fake.commands, () => worker).listen();
      fake.emit({ type: 'accepted' });
      const transport = await listener.nextPeer();
      const seen: unknown[] = [];
      const inbound = (transport.receive as NonNullable<LinkTransport['receive']>)({ onInbound: (items) => seen.push(items), onClose: () => seen.push('closed') });
      inbound.close();
      inbound.close();
      expect(posted).toEqual([{ t: 'close' }]);
      answer({ t: 'in', items: [{ kind: 'bad' }] });
      expect(terminated()).toBe(false);
      if (answers) answer({ t: 'closed' });
      else jest.advanceTimersByTime(1000);
      expect(terminated()).toBe(true);
      expect(seen).toEqual([]);
    }
  });

  it('reads the link itself where there is no worker, and a worker that fails breaks the link', async () => {
    const fake = fakeCommands();
    const listener = await desktopLink(fake.commands, () => null).listen();
    fake.emit({ type: 'accepted' });
    const transport = await listener.nextPeer();
    const seen: Inbound[][] = [];
    (transport.receive as NonNullable<LinkTransport['receive']>)({ onInbound: (items) => seen.push(items), onClose: () => {} });
    fake.emit({ type: 'data', bytes: b64('\u0000\u0002hi') });
    expect(seen.map((items) => items.map((item) => (item.kind === 'bad' ? 'bad' : Buffer.from(item.body).toString())))).toEqual([['hi']]);

    const broken = fakeCommands();
    const { worker } = fakeWorker();
    const other = await desktopLink(broken.commands, () => worker).listen();
    broken.emit({ type: 'accepted' });
    const failed: Inbound[][] = [];
    ((await other.nextPeer()).receive as NonNullable<LinkTransport['receive']>)({ onInbound: (items) => failed.push(items), onClose: () => {} });
    worker.onerror?.(new Error('no such script'));
    expect(failed).toEqual([[{ kind: 'bad' }]]);
  });
});

describe('a staged file from the phone', () => {
  // The last write asks for the hash with it; a file that ends on a gathered write is hashed alone.
  it.each([
    { parts: ['AAAA', 'BBBB', 'CC'], appends: ['0', '1', '1'], hashed: [undefined, undefined, '1'], hashCalls: 0 },
    { parts: ['AAAA', 'BBBB'], appends: ['0', '1'], hashed: [undefined, undefined], hashCalls: 1 },
    { parts: ['AA'], appends: ['0'], hashed: ['1'], hashCalls: 0 },
  ])('of $parts is written with append $appends and taken when it hashes to its blob id', async ({ parts, appends, hashed, hashCalls }) => {
    const sink = stagedFileSink({ id: sha256(new Uint8Array(Buffer.from(parts.join('')))) }, undefined, 4);
    expect(sink.name).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\.enc$/);
    for (const part of parts) await sink.write(new Uint8Array(Buffer.from(part)));
    const value = await sink.finish();
    const writes = host.calls.filter((c) => c.cmd === 'import_stage_write');
    expect(writes.map((c) => c.headers?.['bd-append'])).toEqual(appends);
    expect(writes.map((c) => c.headers?.['bd-hash'])).toEqual(hashed);
    expect(host.calls.filter((c) => c.cmd === 'import_stage_hash')).toHaveLength(hashCalls);
    expect(value).toEqual(new StagedFileRef(sink.name));
    expect(Buffer.from(host.staged.get(sink.name) as Uint8Array).toString()).toBe(parts.join(''));
  });

  it('gathers the chunks of a 3 MiB file into three writes to the host', async () => {
    const bytes = new Uint8Array(3 * 1_048_576).map((_, i) => i % 251);
    const sink = stagedFileSink({ id: sha256(bytes) });
    for (let at = 0; at < bytes.length; at += FILE_CHUNK_BYTES) await sink.write(bytes.slice(at, at + FILE_CHUNK_BYTES));
    expect(await sink.finish()).toEqual(new StagedFileRef(sink.name));
    const writes = host.calls.filter((c) => c.cmd === 'import_stage_write');
    expect(writes.map((c) => (c.args as Uint8Array).length)).toEqual([22 * FILE_CHUNK_BYTES, 22 * FILE_CHUNK_BYTES, 20 * FILE_CHUNK_BYTES]);
    expect(Buffer.compare(Buffer.from(host.staged.get(sink.name) as Uint8Array), Buffer.from(bytes))).toBe(0);
  });

  it('fails its finish when a write in flight was refused, so a file with a hole is never taken', async () => {
    const writes: boolean[] = [];
    const ops = {
      write: async (_name: string, _bytes: Uint8Array, append: boolean) => {
        writes.push(append);
        if (!append) throw new Error('No space left on device');
      },
      writeAndHash: async (_name: string, _bytes: Uint8Array, append: boolean) => {
        writes.push(append);
        return sha256(new Uint8Array(Buffer.from('AAAABB')));
      },
      remove: async () => {},
      hash: async () => sha256(new Uint8Array(Buffer.from('AAAABB'))),
    };
    const sink = stagedFileSink({ id: sha256(new Uint8Array(Buffer.from('AAAABB'))) }, ops, 4);
    await sink.write(new Uint8Array(Buffer.from('AAAA')));
    await sink.write(new Uint8Array(Buffer.from('BB')));
    await expect(sink.finish()).rejects.toThrow('No space left on device');
    expect(writes).toEqual([false]);
  });

  it('of no bytes is staged empty and taken when its id is the hash of nothing', async () => {
    const sink = stagedFileSink({ id: sha256(new Uint8Array(0)) });
    expect(await sink.finish()).toEqual(new StagedFileRef(sink.name));
    expect(host.staged.get(sink.name)).toEqual(new Uint8Array(0));
  });

  it('is deleted when its bytes do not hash to the id, and when it is discarded', async () => {
    const wrong = stagedFileSink({ id: 'f'.repeat(64) });
    await wrong.write(Uint8Array.of(1));
    expect(await wrong.finish()).toBeNull();
    const dropped = stagedFileSink({ id: 'f'.repeat(64) });
    await dropped.write(Uint8Array.of(1));
    await dropped.discard();
    const untouched = stagedFileSink({ id: 'f'.repeat(64) });
    await untouched.discard();
    expect(host.staged.size).toBe(0);
    // The discarded file's byte never reached the host, so only the mismatched one is deleted.
    expect(host.calls.filter((c) => c.cmd === 'import_stage_delete')).toHaveLength(1);
  });
});

describe('the write window of a push', () => {
  const vaultId = '0b7e4c2a-5d1f-4e8a-9c3b-6a2d8f1e7c40';

  it('begins with a snapshot of the vault, commits what the work returns, and aborts on its failure', async () => {
    const writes = importWrites(vaultId);
    expect(await writes(async () => 7)).toBe(7);
    await expect(writes(async () => Promise.reject(new Error('merge failed')))).rejects.toThrow('merge failed');
    expect(host.calls.map((c) => c.cmd).filter((cmd) => cmd.startsWith('db_import'))).toEqual([
      'db_import_begin',
      'db_import_commit',
      'db_import_begin',
      'db_import_abort',
    ]);
    expect(host.calls.find((c) => c.cmd === 'db_import_begin')?.args).toEqual({ snapshotFor: vaultId });
    expect(host.importOpen).toBe(false);
  });

  it('raises a refused begin unchanged, without an abort and without running the work', async () => {
    const refusal = { code: 'import', message: 'An import is already running.' };
    host.failNext('db_import_begin', refusal);
    const work = jest.fn(async () => 1);
    await expect(importWrites(vaultId)(work)).rejects.toMatchObject({ code: 'import' });
    expect(work).not.toHaveBeenCalled();
    expect(host.calls.map((c) => c.cmd)).not.toContain('db_import_abort');
  });
});

describe('what the phone and the sync bar are told', () => {
  const platform = (value: Partial<Navigator> & { userAgentData?: { platform: string } }) => {
    const saved = Object.getOwnPropertyDescriptor(globalThis, 'navigator');
    Object.defineProperty(globalThis, 'navigator', { value, configurable: true });
    return () => (saved ? Object.defineProperty(globalThis, 'navigator', saved) : delete (globalThis as { navigator?: unknown }).navigator);
  };

  it.each([
    [{ platform: 'Linux x86_64', userAgent: 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15' }, 'Linux computer'],
    [{ platform: 'Win32', userAgent: 'Mozilla/5.0 (Windows NT 10.0)' }, 'Windows PC'],
    [{ platform: 'MacIntel', userAgent: 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)' }, 'Mac'],
    [{ platform: '', userAgent: '', userAgentData: { platform: 'Windows' } }, 'Windows PC'],
  ])('names the computer from %j as %s', (nav, name) => {
    const restore = platform(nav);
    try {
      expect(computerName()).toBe(name);
    } finally {
      restore();
    }
  });

  it('reports a done sync as ok, or as a changed password with the envelope to adopt', () => {
    expect(asDesktopOutcome({ peerName: 'P', applied: 3, conflictCopies: 0, waiting: 1 })).toEqual({ ok: true, changed: 3, waiting: 1 });
    const envelope = { counter: 2 } as never;
    expect(asDesktopOutcome({ peerName: 'P', applied: 2, conflictCopies: 0, waiting: 0, passwordChanged: envelope })).toEqual({
      ok: false,
      problem: 'password_changed',
      changed: 2,
      waiting: 0,
      passwordChanged: envelope,
    });
  });
});
