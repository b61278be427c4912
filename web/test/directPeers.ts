// Test peers of a direct sync: an in-memory link between the session and a phone, the phone as the
// simulator plays it (tools/phone-sim, Node's crypto), a phone scripted message by message on the
// page's own Noise initiator, and the desktop vault both start from.
import { createHash } from 'node:crypto';

import type { Wire } from '../../tools/phone-sim/src/direct';
import { recordOf } from '../../tools/phone-sim/src/sync/folderWriter';
import { syncKeys } from '../../tools/phone-sim/src/sync/crypto';
import { seal } from '../../tools/phone-sim/src/transfer/noise';
import { newVault, type PhoneItem, type PhoneState } from '../../tools/phone-sim/src/sync/phoneVault';
import { toByteArray } from '../core/crypto';
import { setDEK } from '../core/dataKey/holder';
import { DesktopDatabase, desktopImportCommands } from '../core/database/desktopDatabase';
import { runMigrations } from '../core/database/migrations';
import { adoptVaultKeys, createLinkedVaultRow, getSyncVault, turnOnSync } from '../sync/engine';
import { createInitiator, frame, FrameReader, parseTransferCode, type CipherState } from '../sync/phoneLink';
import { KIND, LAST, linkProof, MORE, SYNC_CODE_PREFIX, syncPrologue, type DirectLink, type LinkTransport } from '../sync/direct/protocol';
import { deriveLinkKey } from '../sync/engine/syncKeys';

export const sha256Hex = (bytes: Uint8Array) => createHash('sha256').update(bytes).digest('hex');
const encoder = new TextEncoder();
const decoder = new TextDecoder();

/** A link whose peers are connected by the test, one after another; bytes cross on later turns, as on a socket. */
export function memoryLink() {
  // Peers connected and not yet taken, and a taker waiting for one.
  const arrived: LinkTransport[] = [];
  let taker: { resolve: (transport: LinkTransport) => void; reject: (error: unknown) => void } | null = null;
  const accept = (transport: LinkTransport) => {
    if (taker) taker.resolve(transport);
    else arrived.push(transport);
    taker = null;
  };
  // transportClosed: the latest peer's connection was closed from the desktop's side.
  const state = { listenerClosed: false, transportClosed: false, refused: 0, sentByDesktop: [] as Uint8Array[] };
  const link: DirectLink = {
    listen: async () => ({
      port: 40_000,
      // Never dialled: a sync code must carry a private address, and the bytes stay in memory.
      addresses: ['10.213.7.1'],
      nextPeer: () => {
        const waiting = arrived.shift();
        if (waiting) return Promise.resolve(waiting);
        if (state.listenerClosed) return Promise.reject(new Error('closed'));
        return new Promise<LinkTransport>((resolve, reject) => (taker = { resolve, reject }));
      },
      close: () => {
        if (state.listenerClosed) return;
        state.listenerClosed = true;
        taker?.reject(new Error('closed'));
        taker = null;
      },
    }),
    connect: () => Promise.reject(new Error('the desktop never dials')),
  };

  /** A peer connects: its end of the connection as frames. */
  const connect = (): Wire & { hangUp(): void; write(bytes: Uint8Array): Promise<void> } => {
    const frames = new FrameReader();
    const queue: Buffer[] = [];
    let wake: (() => void) | null = null;
    let handlers: { onData: (bytes: Uint8Array) => void; onClose: () => void } | null = null;
    const early: Uint8Array[] = [];
    let phoneClosed = false;
    let heardAt = Date.now();
    const notify = () => {
      const waiting = wake;
      wake = null;
      waiting?.();
    };
    let desktopClosed = false;
    state.transportClosed = false;
    const endDesktop = () => {
      if (desktopClosed) return;
      desktopClosed = true;
      state.transportClosed = true;
      notify();
      setTimeout(() => handlers?.onClose(), 0);
    };
    const transport: LinkTransport = {
      async send(bytes) {
        if (desktopClosed || phoneClosed) throw new Error('Broken pipe');
        state.sentByDesktop.push(bytes.slice());
        heardAt = Date.now();
        queue.push(...frames.push(bytes).map((body) => Buffer.from(body)));
        notify();
      },
      setHandlers(next) {
        handlers = next;
        for (const bytes of early.splice(0)) next.onData(bytes);
      },
      refuse() {
        state.refused += 1;
        endDesktop();
      },
      close: endDesktop,
    };
    accept(transport);
    return {
      get closed() {
        return desktopClosed && queue.length === 0;
      },
      get heardAt() {
        return heardAt;
      },
      async next(timeoutMs) {
        const deadline = Date.now() + timeoutMs;
        while (queue.length === 0) {
          if (desktopClosed || Date.now() >= deadline) return null;
          await new Promise<void>((resolve) => {
            wake = resolve;
            setTimeout(resolve, Math.min(50, Math.max(1, deadline - Date.now())));
          });
        }
        return queue.shift() as Buffer;
      },
      async write(bytes) {
        if (desktopClosed || phoneClosed) throw new Error('closed');
        const copy = new Uint8Array(bytes);
        setTimeout(() => {
          if (desktopClosed) return;
          if (handlers) handlers.onData(copy);
          else early.push(copy);
        }, 0);
      },
      close() {
        this.hangUp();
      },
      hangUp() {
        if (phoneClosed) return;
        phoneClosed = true;
        setTimeout(() => handlers?.onClose(), 0);
      },
    };
  };
  return { link, connect, state };
}

/** The phone's vault, made as the simulator makes it. */
export function phoneState(options: { seed?: number; items?: number; docs?: number; docBytes?: number } = {}): PhoneState {
  return newVault({ seed: options.seed ?? 5, items: options.items, docs: options.docs, docBytes: options.docBytes, now: Date.now() - 3_600_000 });
}

/** The phone's vault on the desktop, as a restore or a folder link leaves it; the data key held. */
export async function desktopVault(state: PhoneState, options: { syncOn?: boolean } = {}): Promise<{ deviceId: string; dek: Uint8Array }> {
  const material = { salt: state.salt, wrappedDek: state.wrappedDek, verificationToken: state.verificationToken };
  await desktopImportCommands.begin(null);
  try {
    await runMigrations(new DesktopDatabase());
    await createLinkedVaultRow({ id: state.vaultId, name: state.vaultName, ...material });
    await adoptVaultKeys(state.vaultId, material, state.envelopeCounter);
    if (options.syncOn) await turnOnSync(state.vaultId, state.syncId);
    await desktopImportCommands.commit();
  } catch (error) {
    await desktopImportCommands.abort().catch(() => {});
    throw error;
  }
  const dek = toByteArray(state.dek);
  setDEK(dek.slice());
  return { deviceId: (await getSyncVault(state.vaultId))?.deviceId as string, dek };
}

/** A record of the phone's vault as the phone publishes it. */
export function phoneRecord(state: PhoneState, key: string, version = 1): Record<string, unknown> {
  return recordOf(state, syncKeys(Buffer.from(state.dek, 'base64')), state.items[key] as PhoneItem, version) as Record<string, unknown>;
}

export interface Received {
  kind: number;
  body: Uint8Array;
}

/** A phone scripted message by message, on the page's own Noise initiator. */
export async function scriptedPhone(wire: Wire, code: string, options: { versions?: number[] } = {}) {
  const info = parseTransferCode(code, Date.now(), SYNC_CODE_PREFIX);
  const handshake = await createInitiator({ remoteStatic: info.publicKey, psk: info.psk, prologue: syncPrologue(code) });
  await wire.write(Buffer.from(frame(await handshake.writeMessage(Uint8Array.from(options.versions ?? [1])))));
  const reply = await wire.next(5000);
  if (!reply) throw new Error('no handshake reply');
  const payload = await handshake.readMessage(new Uint8Array(reply));
  const { send, recv, handshakeHash } = handshake.split();
  // The phone seals with Node's cipher: the same ChaCha20-Poly1305, much faster under test.
  const sendKey = Buffer.from((send as CipherState).key as Uint8Array);
  let sendCounter = 0;
  const received: Received[] = [];
  const peer = {
    payload,
    handshakeHash,
    received,
    send: (kind: number, body: Uint8Array | string = new Uint8Array(0)) => {
      const bytes = typeof body === 'string' ? encoder.encode(body) : body;
      const plain = new Uint8Array(1 + bytes.length);
      plain[0] = kind;
      plain.set(bytes, 1);
      return wire.write(Buffer.from(frame(seal(sendKey, sendCounter++, Buffer.alloc(0), Buffer.from(plain)))));
    },
    sendJson: (kind: number, value: unknown) => peer.send(kind, JSON.stringify(value)),
    /** Sends a big body in pieces with the given flags (default: as the protocol cuts it). */
    sendPieces: async (kind: number, pieces: Uint8Array[], flags?: number[]) => {
      for (const [i, piece] of pieces.entries()) {
        const body = new Uint8Array(1 + piece.length);
        body[0] = flags?.[i] ?? (i < pieces.length - 1 ? MORE : LAST);
        body.set(piece, 1);
        await peer.send(kind, body);
      }
    },
    /** The next message from the desktop, PINGs left out; null when it hung up. */
    next: async (timeoutMs = 5000): Promise<Received | null> => {
      for (;;) {
        const body = await wire.next(timeoutMs);
        if (!body) return null;
        const plain = (recv as CipherState).decrypt(new Uint8Array(body));
        const message = { kind: plain[0] as number, body: plain.subarray(1) };
        received.push(message);
        if (message.kind !== KIND.ping) return message;
      }
    },
    expect: async (kind: number, timeoutMs = 5000): Promise<Uint8Array> => {
      const message = await peer.next(timeoutMs);
      if (!message) throw new Error(`the desktop hung up before kind ${kind}`);
      if (message.kind !== kind) throw new Error(`expected kind ${kind}, got ${message.kind}: ${decoder.decode(message.body)}`);
      return message.body;
    },
    json: async (kind: number, timeoutMs?: number): Promise<Record<string, unknown>> => JSON.parse(decoder.decode(await peer.expect(kind, timeoutMs))) as Record<string, unknown>,
    /** The proof of the scanning side for this session. */
    proof: async (dek: Uint8Array, vaultId: string, role: 'shows' | 'scans' = 'scans') => {
      const key = await deriveLinkKey(dek);
      return linkProof(key, role, vaultId, handshakeHash);
    },
  };
  return peer;
}

/** Handshake, proofs and introductions, as a phone of the vault does them. */
export async function introducedPhone(wire: Wire, code: string, dek: Uint8Array, vaultId: string, info: { deviceId?: string; syncId?: string | null } = {}) {
  const peer = await scriptedPhone(wire, code);
  await peer.expect(KIND.hello);
  await peer.sendJson(KIND.hello, { v: 1, proof: await peer.proof(dek, vaultId) });
  await peer.sendJson(KIND.info, { deviceId: info.deviceId ?? 'a'.repeat(32), name: "Ann's phone", syncId: info.syncId === undefined ? null : info.syncId });
  const desktopInfo = await peer.json(KIND.info);
  return { peer, desktopInfo };
}
