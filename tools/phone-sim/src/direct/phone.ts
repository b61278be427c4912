// The simulated phone in a direct sync: it scans the desktop's sync code, connects, runs the Noise
// handshake as the initiator, proves it holds the vault's data key, introduces itself, asks for the
// desktop's state, pushes its records and serves the files the desktop asks for, then says DONE.
// Fault switches bend each step the way a broken, outdated or foreign phone would. Its code is its
// own, on Node's crypto; it shares nothing with the page but the protocol labels.
import { createHmac } from 'node:crypto';

import { DIRECT_SYNC_PROLOGUE_LABEL, DIRECT_SYNC_PROOF_LABEL } from '../../../../web/core/protocol/labels';
import { blobId, linkKey, syncKeys } from '../sync/crypto';
import { envelopeOf, recordOf } from '../sync/folderWriter';
import { storedFile, type PhoneItem, type PhoneState } from '../sync/phoneVault';
import { frame, Initiator, type Direction } from '../transfer/noise';

export const SYNC_CODE_PREFIX = 'bryndlemar-sync:';
export const KIND = {
  hello: 1, info: 2, stateRequest: 3, state: 4, push: 5, pushResult: 6, fileRequest: 7,
  fileChunk: 8, fileMissing: 9, fileAck: 10, done: 11, fail: 12, ping: 13,
} as const;
const CHUNK = 49_152;
const MAX_BODY = 67_108_864;
const WINDOW = 4_194_304;
const PING_MS = 10_000;
/** The longest the phone waits without a byte from the desktop while connected. */
export const IDLE_MS = 30_000;
// Faults whose point is this phone's own silence: it waits for the desktop to end the session.
const SILENT_FAULTS = ['silent', 'silent-after-handshake', 'silent-after-push', 'hold-after-file'];

/** What each fault does, and what the desktop must do about it. */
export const DIRECT_FAULTS: Record<string, string> = {
  silent: 'connects and sends nothing: the desktop lets it go after 10 s and keeps showing its code',
  'silent-after-handshake': 'finishes the handshake, then sends nothing: the desktop ends it after 30 s ("closed")',
  version: 'offers only protocol version 2 in its handshake: the desktop answers 0 and ends it ("version")',
  'wrong-key': "proves a data key that is not the vault's: \"other-vault\", FAIL back",
  'same-device': 'introduces itself with the device id given by --device-id, meant to be the desktop\'s own: "same-device", FAIL back',
  'record-v2': 'pushes records of a newer version: "needs-update", FAIL back (the phone reads "peer-needs-update")',
  'big-body': 'pushes a body of 64 MiB and one byte: "failed", FAIL back',
  'unasked-chunk': 'sends a file chunk nobody asked for, then its PUSH (of --push-bytes) all the same: "failed", FAIL back while it is still sending',
  'chunk-overflow': 'sends one byte more than the first file it serves: "failed", FAIL back',
  'short-chunk': 'ends the first file it serves one byte short: that record waits, the sync ends "done"',
  'blob-mismatch': 'serves other bytes of the right size for the first file: that record waits, the sync ends "done"',
  'newer-envelope': 'pushes its key envelope with a higher counter, as after a new master password: "done" with the password to type',
  'silent-after-push': 'pushes, then sends nothing more (no PING, no file): the desktop ends it after 30 s ("closed")',
  'hold-after-file': 'serves the first file, then answers nothing more until the desktop ends the session (a lock in the middle of the merge)',
  ...Object.fromEntries(
    ['needs-update', 'other-vault', 'locked', 'same-device', 'version', 'failed', 'cancelled'].map((reason) => [
      `fail-${reason}`,
      `sends FAIL "${reason}" after the introductions: the desktop ends with "${reason === 'needs-update' ? 'peer-needs-update' : ['other-vault', 'locked', 'same-device', 'version'].includes(reason) ? reason : 'failed'}"`,
    ]),
  ),
};

/** The connection as the phone uses it: frames in, bytes out. */
export interface Wire {
  write(bytes: Buffer): Promise<void>;
  /** The next frame; null when the connection ended or nothing came in time. */
  next(timeoutMs: number): Promise<Buffer | null>;
  readonly closed: boolean;
  /** When bytes last came from the desktop (Date.now()), or when the connection opened. */
  readonly heardAt: number;
  close(): void;
}

export interface DirectOptions {
  /** The code text exactly as scanned. */
  code: string;
  state: PhoneState;
  /** This phone's device id: one of the vault's devices, or the desktop's own for the fault. */
  deviceId: string;
  name: string;
  faults: ReadonlySet<string>;
  /** Longest wait for the desktop at any step. */
  timeoutMs: number;
  say: (line: string) => void;
  pingMs?: number;
  /** What the phone pushes and serves, made beforehand; made when the push is due otherwise. */
  offer?: Offer;
  /** Its idle allowance: it hangs up after this long without a byte from the desktop (0: never). */
  idleMs?: number;
  /** The PUSH is spread over this long, as over a slow network. */
  pushMs?: number;
  /** The PUSH waits for this after the STATE, once the phone has said "ready to push". */
  pushCue?: () => Promise<void>;
}

/** The records a phone pushes, the PUSH body that carries them, and its stored files by blob id. */
export interface Offer {
  records: unknown[];
  body: Buffer;
  served: Map<string, Buffer>;
}

/**
 * Makes the phone's offer: every record of the vault and each file it names, with its stored bytes
 * as a phone has them on disk. A phone has these at hand; the simulator seals them, which the caller
 * may do before it connects.
 */
export function prepareOffer(state: PhoneState, faults: ReadonlySet<string>, pushBytes?: number): Offer {
  const keys = syncKeys(Buffer.from(state.dek, 'base64'));
  const served = new Map<string, Buffer>();
  const records: unknown[] = [];
  for (const key of Object.keys(state.items).sort()) {
    const item = state.items[key] as PhoneItem;
    records.push(recordOf(state, keys, item, faults.has('record-v2') ? 2 : 1));
    if (item.deleted) continue;
    for (const [column, file] of Object.entries(item.files)) {
      const bytes = storedFile(state, item.itemId, column, file);
      served.set(blobId(bytes), bytes);
    }
  }
  let envelope = envelopeOf(state, keys, new Set());
  if (faults.has('newer-envelope')) {
    envelope = envelopeOf({ ...state, envelopeCounter: state.envelopeCounter + 1 }, keys, new Set());
  }
  let body = Buffer.from(JSON.stringify({ envelope, records }), 'utf8');
  // A body of a given size, as a phone with many more records sends: padding the desktop skips.
  const size = faults.has('big-body') ? MAX_BODY + 1 : pushBytes;
  if (size !== undefined) {
    const padding = size - body.length - ',"pad":""'.length;
    body = Buffer.from(JSON.stringify({ envelope, records, pad: 'x'.repeat(Math.max(0, padding)) }), 'utf8');
  }
  return { records, body, served };
}

type Next = { kind: number; body: Buffer } | { end: string };

class Ended extends Error {
  constructor(readonly line: string) {
    super(line);
  }
}

function proof(dek: Buffer, role: 'shows' | 'scans', vaultId: string, hash: Buffer): string {
  return createHmac('sha256', linkKey(dek))
    .update(Buffer.concat([Buffer.from(`${DIRECT_SYNC_PROOF_LABEL}${role}|${vaultId}|`, 'utf8'), hash]))
    .digest('base64');
}

// The desktop's FAIL reason as the phone's session reads it.
function phoneReason(reason: unknown): string {
  if (reason === 'needs-update') return 'peer-needs-update';
  return typeof reason === 'string' && ['other-vault', 'locked', 'same-device', 'version'].includes(reason) ? reason : 'failed';
}

/**
 * Runs the phone's side of one session over the wire; gives the final line ("done", "failed REASON",
 * "closed", "idle", "timeout"). Before it, "silence MS" tells the longest the desktop left it without
 * a byte; "idle" is the phone hanging up when that passed its idle allowance.
 */
export async function directSync(wire: Wire, options: DirectOptions): Promise<string> {
  const { say, faults } = options;
  if (faults.has('silent')) {
    const next = await wire.next(options.timeoutMs);
    return next === null && wire.closed ? 'closed' : 'timeout';
  }
  const idleMs = SILENT_FAULTS.some((fault) => faults.has(fault)) ? 0 : (options.idleMs ?? IDLE_MS);
  let longest = 0;
  let idle = false;
  const watch = setInterval(() => {
    if (wire.closed) return;
    const quiet = Date.now() - wire.heardAt;
    longest = Math.max(longest, quiet);
    if (idleMs > 0 && quiet > idleMs) {
      idle = true;
      wire.close();
    }
  }, 50);
  try {
    const end = await exchange(wire, options);
    return idle ? 'idle' : end;
  } catch (error) {
    if (idle) return 'idle';
    throw error;
  } finally {
    clearInterval(watch);
    say(`silence ${longest}`);
  }
}

async function exchange(wire: Wire, options: DirectOptions): Promise<string> {
  const { say, faults, timeoutMs, state } = options;
  const noise = new Initiator({
    remoteStatic: codeKeys(options.code).publicKey,
    psk: codeKeys(options.code).psk,
    prologue: Buffer.from(DIRECT_SYNC_PROLOGUE_LABEL + options.code, 'utf8'),
  });
  await wire.write(frame(noise.writeMessage1(Buffer.of(faults.has('version') ? 2 : 1))));
  const reply = await wire.next(timeoutMs);
  if (!reply) return wire.closed ? 'closed' : 'timeout';
  const payload = noise.readMessage2(reply);
  if (payload[0] !== 1) return 'failed version';
  say('connected');
  const send = noise.send as Direction;
  const recv = noise.recv as Direction;
  const hash = noise.handshakeHash as Buffer;
  const dek = Buffer.from(state.dek, 'base64');

  const write = (kind: number, body: Buffer | string = Buffer.alloc(0)) =>
    wire.write(frame(send.encrypt(Buffer.concat([Buffer.of(kind), Buffer.from(body)]))));
  // A body spread over `spreadMs` comes in as over a slow network: piece by piece, at an even pace.
  const writeBig = async (kind: number, body: Buffer, spreadMs = 0) => {
    const started = Date.now();
    let at = 0;
    do {
      const end = Math.min(at + CHUNK, body.length);
      await write(kind, Buffer.concat([Buffer.of(end < body.length ? 1 : 0), body.subarray(at, end)]));
      at = end;
      const due = started + (spreadMs * at) / body.length - Date.now();
      if (due > 0) await new Promise((resolve) => setTimeout(resolve, due));
    } while (at < body.length);
  };

  // The desktop's messages are read as they come, whatever the phone is doing meanwhile (a push
  // included), as a phone's reader does: a FAIL is told at once, and ends every wait. What the end
  // of the connection gives ("failed REASON", "closed", "failed undecryptable") is `ended`; a FAIL
  // can only come before the end, as the bytes come in order.
  const inbox: { kind: number; body: Buffer }[] = [];
  let ended: string | null = null;
  let stopped = false;
  let wakeWaiter: (() => void) | null = null;
  const wake = () => {
    const waiter = wakeWaiter;
    wakeWaiter = null;
    waiter?.();
  };
  const reader = (async () => {
    while (ended === null && !stopped) {
      const next = await wire.next(200);
      if (!next) {
        if (wire.closed) ended = 'closed';
        continue;
      }
      let plain: Buffer;
      try {
        plain = recv.decrypt(next);
      } catch {
        ended = 'failed undecryptable';
        break;
      }
      const kind = plain[0] as number;
      const body = plain.subarray(1);
      if (kind === KIND.ping) continue;
      if (kind === KIND.fail) {
        let reason: unknown = null;
        try {
          reason = (JSON.parse(body.toString('utf8')) as { reason?: unknown }).reason;
        } catch {
          // An unreadable reason is a plain failure.
        }
        say(`desktop failed ${String(reason)}`);
        ended = `failed ${phoneReason(reason)}`;
        break;
      }
      inbox.push({ kind, body });
      wake();
    }
    wake();
  })();
  const waitFor = (deadline: number) =>
    new Promise<void>((resolve) => {
      wakeWaiter = resolve;
      setTimeout(resolve, Math.max(1, Math.min(200, deadline - Date.now())));
    });
  // The desktop's end of the session, or 'timeout'.
  const untilEnd = async (ms: number): Promise<string> => {
    const deadline = Date.now() + ms;
    while (ended === null && Date.now() < deadline) await waitFor(deadline);
    return ended ?? 'timeout';
  };

  // Messages that came while the phone waited for another kind.
  const aside: { kind: number; body: Buffer }[] = [];
  const receive = async (): Promise<{ kind: number; body: Buffer }> => {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const next = inbox.shift();
      if (next) return next;
      if (ended !== null) throw new Ended(ended);
      if (Date.now() >= deadline) throw new Ended('timeout');
      await waitFor(deadline);
    }
  };
  const awaitKind = async (kind: number): Promise<Buffer> => {
    const held = aside.findIndex((m) => m.kind === kind);
    if (held >= 0) return (aside.splice(held, 1)[0] as { body: Buffer }).body;
    for (;;) {
      const next = await receive();
      if (next.kind === kind) return next.body;
      aside.push(next);
    }
  };
  const awaitBig = async (kind: number): Promise<Buffer> => {
    const pieces: Buffer[] = [];
    for (;;) {
      const body = await awaitKind(kind);
      pieces.push(body.subarray(1));
      if (body[0] !== 1) return Buffer.concat(pieces);
    }
  };

  // Pings while the phone is busy sending, as the desktop does.
  let pinger: ReturnType<typeof setInterval> | null = null;
  const busy = async <T>(work: () => Promise<T>): Promise<T> => {
    pinger ??= setInterval(() => void write(KIND.ping).catch(() => {}), options.pingMs ?? PING_MS);
    try {
      return await work();
    } finally {
      if (pinger) clearInterval(pinger);
      pinger = null;
    }
  };

  try {
    if (faults.has('silent-after-handshake')) return await untilEnd(timeoutMs);
    // Proofs cross: each side sends its own at once.
    const proofKey = faults.has('wrong-key') ? Buffer.alloc(32, 7) : dek;
    await write(KIND.hello, JSON.stringify({ v: 1, proof: proof(proofKey, 'scans', state.vaultId, hash) }));
    const hello = JSON.parse((await awaitKind(KIND.hello)).toString('utf8')) as { v: number; proof: string };
    if (hello.v !== 1) throw new Ended('failed version');
    if (hello.proof !== proof(dek, 'shows', state.vaultId, hash)) {
      await write(KIND.fail, JSON.stringify({ reason: 'other-vault' }));
      throw new Ended('failed other-vault');
    }
    say('proven');
    await write(KIND.info, JSON.stringify({ deviceId: options.deviceId, name: options.name, syncId: state.syncId }));
    const failWith = [...faults].find((fault) => fault.startsWith('fail-'));
    if (failWith) {
      await write(KIND.fail, JSON.stringify({ reason: failWith.slice(5) }));
      say(`fail sent ${failWith.slice(5)}`);
      // The desktop sends nothing back; it closes the link.
      await untilEnd(5000);
      return `sent ${failWith.slice(5)}`;
    }
    const info = JSON.parse((await awaitKind(KIND.info)).toString('utf8')) as { deviceId: string; name: string; syncId: string };
    say(`desktop ${info.name}`);

    await write(KIND.stateRequest);
    const empty = (await awaitBig(KIND.state)).toString('utf8');
    say(`state ${empty}`);

    // Every record of the vault (the desktop offered an empty state) and the files they name.
    const { served, records, body } = options.offer ?? prepareOffer(state, faults);
    if (options.pushCue) {
      say('ready to push');
      await options.pushCue();
    }
    if (faults.has('unasked-chunk')) {
      // The fault, then the whole push all the same: the desktop tells the phone while it sends.
      await write(KIND.fileChunk, Buffer.of(0, 1, 2));
      say('sent an unasked chunk');
      try {
        await busy(() => writeBig(KIND.push, body, options.pushMs));
        say(`pushed ${records.length} ${body.length}`);
      } catch {
        say('push cut off');
      }
      return await untilEnd(timeoutMs);
    }
    await busy(() => writeBig(KIND.push, body, options.pushMs));
    say(`pushed ${records.length} ${body.length}`);
    if (faults.has('silent-after-push')) return await untilEnd(timeoutMs);

    let faultUsed = false;
    const serve = async (id: string) => {
      const stored = served.get(id);
      if (!stored) {
        await write(KIND.fileMissing);
        say(`missing ${id}`);
        return;
      }
      let bytes = stored;
      let size = bytes.length;
      const fault = faultUsed ? null : ['chunk-overflow', 'short-chunk', 'blob-mismatch'].find((name) => faults.has(name)) ?? null;
      faultUsed ||= fault !== null;
      if (fault === 'chunk-overflow') bytes = Buffer.concat([bytes, Buffer.of(0)]);
      if (fault === 'short-chunk') bytes = bytes.subarray(0, size - 1);
      if (fault === 'blob-mismatch') bytes = Buffer.from(bytes.map((byte, i) => (i === 0 ? byte ^ 1 : byte)));
      size = bytes.length;
      let acked = 0;
      let sent = 0;
      await busy(async () => {
        do {
          const end = Math.min(sent + CHUNK, size);
          await write(KIND.fileChunk, Buffer.concat([Buffer.of(end < size ? 1 : 0), bytes.subarray(sent, end)]));
          sent = end;
          while (sent - acked > WINDOW) acked = Math.max(acked, (JSON.parse((await awaitKind(KIND.fileAck)).toString('utf8')) as { n: number }).n);
        } while (sent < size);
      });
      say(`served ${id} ${size}${fault ? ` ${fault}` : ''}`);
      // Keeps the desktop in the middle of its merge: reads whatever comes until it ends the session.
      if (faults.has('hold-after-file')) for (;;) await receive();
    };

    // The desktop asks for files while it merges, then answers with its counts.
    let result: { applied: number; restamped: number };
    for (;;) {
      const next = aside.length > 0 ? (aside.shift() as { kind: number; body: Buffer }) : await receive();
      if (next.kind === KIND.fileRequest) await serve((JSON.parse(next.body.toString('utf8')) as { id: string }).id);
      else if (next.kind === KIND.pushResult) {
        result = JSON.parse(next.body.toString('utf8')) as { applied: number; restamped: number };
        break;
      }
    }
    say(`result ${result.applied} ${result.restamped}`);
    if (result.applied > 0 || result.restamped > 0) {
      await write(KIND.stateRequest);
      say(`state ${(await awaitBig(KIND.state)).toString('utf8')}`);
    }
    await write(KIND.done);
    // The desktop closes the link once it has taken DONE.
    await untilEnd(2000);
    return 'done';
  } catch (error) {
    if (error instanceof Ended) return error.line;
    throw error;
  } finally {
    if (pinger) clearInterval(pinger);
    stopped = true;
    await reader;
  }
}

/** The responder's key and the pre-shared key of a sync code. */
export function codeKeys(code: string): { publicKey: Buffer; psk: Buffer; port: number; addresses: string[]; expiresAt: number } {
  const match = /^bryndlemar-sync:(\d{1,3}):([A-Za-z0-9_-]+)$/.exec(code.trim());
  if (!match) throw new Error(`not a sync code: ${JSON.stringify(code.slice(0, 40))}`);
  if (Number(match[1]) !== 1) throw new Error(`a sync code of version ${match[1]}`);
  const bytes = Buffer.from(match[2] as string, 'base64url');
  const count = bytes[6] ?? 0;
  if (count < 1 || count > 4 || bytes.length !== 7 + 4 * count + 64) throw new Error('a sync code of the wrong length');
  const addresses: string[] = [];
  for (let i = 0; i < count; i++) addresses.push(Array.from(bytes.subarray(7 + 4 * i, 11 + 4 * i)).join('.'));
  const keys = 7 + 4 * count;
  return {
    expiresAt: bytes.readUInt32BE(0) * 1000,
    port: bytes.readUInt16BE(4),
    addresses,
    publicKey: Buffer.from(bytes.subarray(keys, keys + 32)),
    psk: Buffer.from(bytes.subarray(keys + 32, keys + 64)),
  };
}
