// The showing side of a direct sync started against an in-memory link, as the session's tests drive it
// with a scripted or simulated phone, and the waits and fixtures they share.
import { randomBytes } from 'node:crypto';

import { importWrites, stagedFileSink } from '../sync/direct/desktop';
import { receiveInThread } from '../sync/direct/linkReceiver';
import type { DirectLink, DirectSyncDeps, DirectSyncState, LinkTransport } from '../sync/direct/protocol';
import { startShowingCode, type DirectSyncSession } from '../sync/direct/session';
import type { PhoneState } from '../../tools/phone-sim/src/sync/phoneVault';
import { desktopVault, introducedPhone, memoryLink, phoneRecord, phoneState, sha256Hex } from './directPeers';

export const text = (bytes: Uint8Array) => new TextDecoder().decode(bytes);
export const FAST = { handshakeMs: 300, idleMs: 400, pingMs: 100 };

export function start(state: PhoneState, overrides: Partial<DirectSyncDeps> = {}, wrap = (link: DirectLink) => link) {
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
export function spiedReceiver(link: DirectLink, keys: Uint8Array[], onClose: () => void): DirectLink {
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
        unread: () => inner.unread(),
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

// The link with a receiving half that hands the link's bytes on only `delayMs` after they came, one
// arrival at a time, as a page short of processor time does (the desktop's worker with a backlog):
// meanwhile they are unread.
export function slowReader(delayMs: number) {
  return (link: DirectLink): DirectLink => {
    const slow = (transport: LinkTransport): LinkTransport => ({
      send: (bytes) => transport.send(bytes),
      setHandlers: (handlers) => transport.setHandlers(handlers),
      close: () => transport.close(),
      receive: (handlers) => {
        const held: (() => void)[] = [];
        let busy = false;
        const release = () => {
          const next = held.shift();
          if (!next) {
            busy = false;
            return;
          }
          busy = true;
          setTimeout(() => {
            next();
            release();
          }, delayMs);
        };
        const later = (step: () => void) => {
          held.push(step);
          if (!busy) release();
        };
        const inner = receiveInThread((next) => transport.setHandlers(next), {
          onInbound: (items) => later(() => handlers.onInbound(items)),
          onClose: () => later(() => handlers.onClose()),
        });
        return {
          next: () => inner.next(),
          open: (key, n) => inner.open(key, n),
          close: () => inner.close(),
          unread: () => busy,
        };
      },
    });
    return {
      connect: link.connect,
      listen: async () => {
        const listener = await link.listen();
        return { ...listener, nextPeer: () => listener.nextPeer().then(slow), close: () => listener.close() };
      },
    };
  };
}

// The link as the host is to a page short of processor time: each send is written to the phone only
// `delay` ms after the page gave it (never, for Infinity: a phone that takes nothing), while the
// page's close takes effect at once, as link_close travels apart from link_send. A send the close
// overtook is refused, its bytes never written.
export function lateSends(delay: number | (() => number)) {
  return (link: DirectLink): DirectLink => {
    const late = (transport: LinkTransport): LinkTransport => {
      let closed = false;
      return {
        send: (bytes) =>
          new Promise<void>((resolve, reject) => {
            const delayMs = typeof delay === 'number' ? delay : delay();
            if (delayMs === Infinity) return;
            setTimeout(() => {
              if (closed) reject(new Error('No connection'));
              else transport.send(bytes).then(resolve, reject);
            }, delayMs);
          }),
        setHandlers: (handlers) => transport.setHandlers(handlers),
        close: () => {
          closed = true;
          transport.close();
        },
      };
    };
    return {
      connect: link.connect,
      listen: async () => {
        const listener = await link.listen();
        return { ...listener, nextPeer: () => listener.nextPeer().then(late), close: () => listener.close() };
      },
    };
  };
}

// Sessions of the page and of the simulated phone are the same class in two copies, so they are read by shape.
export type AnySession = Pick<DirectSyncSession, 'state' | 'subscribe'>;

export function settled(session: AnySession, timeoutMs = 20_000): Promise<DirectSyncState> {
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

export async function codeOf(session: AnySession): Promise<string> {
  for (let i = 0; i < 200 && session.state.phase !== 'waiting'; i++) await new Promise((r) => setTimeout(r, 5));
  const state = session.state;
  if (state.phase !== 'waiting') throw new Error(`no code: ${JSON.stringify(state)}`);
  return state.code;
}

// A stored file is the text of a sealed payload: base64, one byte per character.
export const storedText = (size: number) => new Uint8Array(Buffer.from(randomBytes(size).toString('base64').slice(0, size), 'latin1'));

export const pause = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

// A vault with one credential and one document whose stored file the test chooses.
export function vaultWithFile(bytes: Uint8Array) {
  const state = phoneState();
  const documentKey = Object.keys(state.items).find((key) => key.startsWith('documents/')) as string;
  const record = phoneRecord(state, documentKey);
  record.blobs = { encrypted_file_path: { id: sha256Hex(bytes), size: bytes.length } };
  return { state, record };
}

/** A session on a new desktop vault with a scripted phone past HELLO and INFO. */
export async function introducedSession(state: PhoneState, overrides: Partial<DirectSyncDeps> = {}, wrap?: (link: DirectLink) => DirectLink) {
  const { dek } = await desktopVault(state);
  const started = start(state, overrides, wrap);
  const code = await codeOf(started.session);
  const { peer } = await introducedPhone(started.memory.connect(), code, dek, state.vaultId);
  return { ...started, peer };
}
