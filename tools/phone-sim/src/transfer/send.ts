// The simulated phone sending a vault to the desktop: it reads the transfer code, connects, runs the
// Noise handshake as the initiator, confirms the matching number, offers its backup, and streams it
// with at most a window of bytes unacknowledged; an interrupted copy resumes by its copy id. Fault
// switches bend each step the way a broken or hostile phone would.
import { closeSync, openSync, readSync } from 'node:fs';
import { connect, type Socket } from 'node:net';

import { TRANSFER_PROLOGUE_LABEL } from '../../../../web/core/protocol/labels';
import type { TransferCode } from './code';
import { mayDial } from './dial';
import { frame, Frames, Initiator, matchingNumber, type Direction } from './noise';

export const KIND = { confirm: 1, cancel: 2, offer: 3, accept: 4, decline: 5, key: 6, data: 7, end: 8, done: 9, failed: 10, ack: 11 } as const;

/** Faults the sender can play, and what the desktop does about each. */
export const SEND_FAULTS: Record<string, string> = {
  silent: 'connects and sends nothing: the desktop lets it go after 10 s and keeps its code for another',
  'wrong-code-char': 'one character of the code differs in the prologue: the handshake fails, and the desktop lets it go and keeps its code',
  cancel: 'sends CANCEL instead of confirming ("cancelled")',
  failed: 'sends FAILED instead of confirming ("failed")',
  'offer-early': 'sends OFFER before confirming ("protocol", FAILED back)',
  'bad-offer': 'offers a size of 0 ("protocol", FAILED back)',
  'bad-key': 'sends a KEY of 15 bytes ("protocol", FAILED back)',
  'bad-data': 'sends one byte more than it offered ("protocol", FAILED back)',
  'bad-end': 'ends with another size than it offered ("failed", FAILED back)',
};

export type StopWith = 'close' | 'silent' | 'cancel' | 'failed';

export interface Backup {
  path: string;
  size: number;
  vaultId: string;
  copyId: string;
  /** The backup's passphrase, sent as KEY. */
  key: string;
  restarted: boolean;
}

export interface SendOptions {
  code: TransferCode;
  backup: Backup;
  /** The versions message 1 offers. */
  versions: number[];
  /** When the phone's user confirms: at once, on "confirm" from standard input, never, or after some milliseconds. */
  confirm: 'now' | 'stdin' | 'never' | number;
  /** How long the phone takes to get its copy ready once both confirmed. */
  preparingMs: number;
  window: number;
  piece: number;
  /** Stops after this many bytes of the file are sent, in the way `stopWith` says. */
  stopAfter?: number;
  stopWith: StopWith;
  /** Holds after this many bytes until "continue" arrives on standard input. */
  pauseAt?: number;
  faults: Set<string>;
  /** Longest wait for the desktop at any step. */
  timeoutMs: number;
  say: (line: string) => void;
  /** The next line of standard input, or null once it ended. */
  command: () => Promise<string | null>;
}

const sleep = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

class Link {
  private readonly frames = new Frames();
  private readonly queue: Buffer[] = [];
  private wake: (() => void) | null = null;
  closed = false;

  constructor(readonly socket: Socket) {
    socket.on('data', (chunk: Buffer) => {
      this.queue.push(...this.frames.push(chunk));
      this.notify();
    });
    socket.on('close', () => {
      this.closed = true;
      this.notify();
    });
    socket.on('error', () => {});
  }

  private notify(): void {
    const wake = this.wake;
    this.wake = null;
    wake?.();
  }

  /** The next frame; null when the connection ended or nothing came in time. */
  async next(timeoutMs: number): Promise<Buffer | null> {
    const deadline = Date.now() + timeoutMs;
    while (this.queue.length === 0) {
      if (this.closed || Date.now() >= deadline) return null;
      await new Promise<void>((resolve) => {
        this.wake = resolve;
        setTimeout(resolve, Math.min(200, Math.max(1, deadline - Date.now())));
      });
    }
    return this.queue.shift() as Buffer;
  }

  pending(): boolean {
    return this.queue.length > 0;
  }

  async write(bytes: Buffer): Promise<void> {
    if (this.closed) throw new Error('closed');
    if (!this.socket.write(bytes)) {
      await new Promise<void>((resolve) => {
        const done = () => {
          this.socket.off('drain', done);
          this.socket.off('close', done);
          resolve();
        };
        this.socket.on('drain', done);
        this.socket.on('close', done);
      });
    }
  }
}

async function dial(code: TransferCode, say: (line: string) => void): Promise<Socket> {
  for (const address of code.addresses) {
    if (!mayDial(address)) {
      say(`refused ${address}`);
      continue;
    }
    const socket = await new Promise<Socket | null>((resolve) => {
      const attempt = connect({ host: address, port: code.port });
      const timer = setTimeout(() => {
        attempt.destroy();
        resolve(null);
      }, 3000);
      attempt.once('connect', () => {
        clearTimeout(timer);
        resolve(attempt);
      });
      attempt.once('error', () => {
        clearTimeout(timer);
        resolve(null);
      });
    });
    if (socket) {
      socket.setNoDelay(true);
      say(`connected ${address}:${code.port}`);
      return socket;
    }
  }
  throw new Error('no address of the code could be dialled');
}

// The code as the phone would read it with one character changed, for the prologue alone.
function changedCode(text: string): string {
  const at = text.length - 10;
  const replacement = text[at] === 'A' ? 'B' : 'A';
  return text.slice(0, at) + replacement + text.slice(at + 1);
}

function ending(kind: number | undefined): string | null {
  if (kind === KIND.done) return 'done';
  if (kind === KIND.cancel) return 'cancel';
  if (kind === KIND.failed) return 'failed';
  return null;
}

/** Sends the backup; gives the process's exit status (0 once the desktop kept the copy). */
export async function sendBackup(options: SendOptions): Promise<number> {
  const link = new Link(await dial(options.code, options.say));
  try {
    return await run(link, options);
  } catch (error) {
    // A write after the desktop hung up.
    if (!link.closed) throw error;
    options.say('closed');
    return 1;
  } finally {
    link.socket.destroy();
  }
}

async function run(link: Link, options: SendOptions): Promise<number> {
  const { say, faults, backup, timeoutMs } = options;
  if (faults.has('silent')) {
    await link.next(timeoutMs);
    say(link.closed ? 'closed' : 'timeout');
    return 1;
  }

  const prologueCode = faults.has('wrong-code-char') ? changedCode(options.code.text) : options.code.text;
  const noise = new Initiator({
    remoteStatic: options.code.publicKey,
    psk: options.code.psk,
    prologue: Buffer.from(TRANSFER_PROLOGUE_LABEL + prologueCode),
  });
  await link.write(frame(noise.writeMessage1(Buffer.from(options.versions))));
  const reply = await link.next(timeoutMs);
  if (!reply) {
    say('closed');
    return 1;
  }
  let payload: Buffer;
  try {
    payload = noise.readMessage2(reply);
  } catch (error) {
    say(`error handshake ${(error as Error).message}`);
    return 1;
  }
  const version = payload[0] as number;
  say(`version ${version}`);
  say(`number ${matchingNumber(noise.handshakeHash as Buffer)}`);
  const send = noise.send as Direction;
  const recv = noise.recv as Direction;
  const message = (kind: number, body: Buffer | string = Buffer.alloc(0)) =>
    link.write(frame(send.encrypt(Buffer.concat([Buffer.of(kind), Buffer.from(body)]))));
  if (!options.versions.includes(version)) {
    // The desktop chose a version this phone does not speak; it ends the session itself.
    say((await link.next(timeoutMs)) === null ? 'closed' : 'unexpected');
    return 1;
  }

  // Reads the next message; an ending message or the connection's end is reported and ends the run.
  type Next = { kind: number; body: Buffer } | { end: string };
  const receive = async (wait: number): Promise<Next | null> => {
    const next = await link.next(wait);
    if (!next) return link.closed ? { end: 'closed' } : null;
    let plain: Buffer;
    try {
      plain = recv.decrypt(next);
    } catch {
      return { end: 'error undecryptable message' };
    }
    const kind = plain[0] as number;
    const end = ending(kind);
    return end ? { end } : { kind, body: plain.subarray(1) };
  };
  const finish = (end: string) => {
    say(end);
    return end === 'done' ? 0 : 1;
  };

  const offerBody = () =>
    JSON.stringify({
      vaultId: backup.vaultId,
      bytes: faults.has('bad-offer') ? 0 : backup.size,
      ...(version >= 2 ? { copyId: backup.copyId } : {}),
      ...(backup.restarted ? { restarted: true } : {}),
    });

  if (faults.has('offer-early')) await message(KIND.offer, offerBody());
  if (faults.has('cancel') || faults.has('failed')) {
    await message(faults.has('cancel') ? KIND.cancel : KIND.failed);
    say(faults.has('cancel') ? 'cancel sent' : 'failed sent');
    const next = await receive(timeoutMs);
    return finish(next && 'end' in next ? next.end : 'timeout');
  }

  // Both confirmations, in whichever order they come.
  let confirmedHere = false;
  let desktopConfirmed = false;
  const confirmAt = typeof options.confirm === 'number' ? Date.now() + options.confirm : options.confirm === 'now' ? 0 : Infinity;
  let commandLine: Promise<string | null> | null = null;
  const deadline = Date.now() + timeoutMs;
  while (!confirmedHere || !desktopConfirmed) {
    if (!confirmedHere && Date.now() >= confirmAt) {
      await message(KIND.confirm);
      confirmedHere = true;
      say('confirming');
    }
    if (!confirmedHere && options.confirm === 'stdin') {
      commandLine ??= options.command();
      const line = await Promise.race([commandLine, sleep(50).then(() => undefined)]);
      if (line !== undefined) {
        commandLine = null;
        if (line === 'confirm') {
          await message(KIND.confirm);
          confirmedHere = true;
          say('confirming');
        }
      }
    }
    const next = await receive(50);
    if (next && 'end' in next) return finish(next.end);
    if (next?.kind === KIND.confirm) {
      desktopConfirmed = true;
      say('confirmed');
    }
    if (Date.now() > deadline) return finish('timeout');
  }

  if (options.preparingMs > 0) await sleep(options.preparingMs);
  if (!faults.has('offer-early')) await message(KIND.offer, offerBody());
  say(`offer ${backup.size}`);
  let from = 0;
  for (;;) {
    const next = await receive(timeoutMs);
    if (!next) return finish('timeout');
    if ('end' in next) return finish(next.end);
    if (next.kind !== KIND.accept) continue;
    if (version >= 2) from = Number((JSON.parse(next.body.toString('utf8')) as { from: number }).from);
    break;
  }
  say(`accept ${from}`);
  await message(KIND.key, faults.has('bad-key') ? Buffer.from(backup.key).subarray(0, 15) : backup.key);

  const fd = openSync(backup.path, 'r');
  try {
    let acked = from;
    let offset = from;
    let paused = false;
    const piece = Buffer.alloc(options.piece);
    while (offset < backup.size) {
      if (options.stopAfter !== undefined && offset >= options.stopAfter) return await stop(link, options, offset, message, receive);
      if (options.pauseAt !== undefined && !paused && offset >= options.pauseAt) {
        paused = true;
        say(`paused ${offset}`);
        while ((await options.command()) !== 'continue') {
          // Only "continue" goes on.
        }
      }
      // Version 2 keeps at most a window unacknowledged; ACKs may come at any time.
      while (link.pending() || (version >= 2 && offset - acked >= options.window)) {
        const next = await receive(timeoutMs);
        if (!next) return finish('timeout');
        if ('end' in next) return finish(next.end);
        if (next.kind === KIND.ack) acked = Number((JSON.parse(next.body.toString('utf8')) as { at: number }).at);
      }
      const length = readSync(fd, piece, 0, Math.min(options.piece, backup.size - offset), offset);
      await message(KIND.data, piece.subarray(0, length));
      offset += length;
    }
  } finally {
    closeSync(fd);
  }
  if (faults.has('bad-data')) await message(KIND.data, Buffer.of(0));
  await message(KIND.end, JSON.stringify({ bytes: faults.has('bad-end') ? backup.size + 1 : backup.size }));
  say(`sent ${backup.size}`);
  // The desktop answers once its user has imported the copy (or not).
  for (;;) {
    const next = await receive(timeoutMs);
    if (!next) return finish('timeout');
    if ('end' in next) return finish(next.end);
  }
}

async function stop(
  link: Link,
  options: SendOptions,
  offset: number,
  message: (kind: number, body?: Buffer | string) => Promise<void>,
  receive: (wait: number) => Promise<{ kind: number; body: Buffer } | { end: string } | null>,
): Promise<number> {
  options.say(`stopped ${offset}`);
  if (options.stopWith === 'close') {
    link.socket.destroy();
    return 1;
  }
  if (options.stopWith !== 'silent') await message(options.stopWith === 'cancel' ? KIND.cancel : KIND.failed);
  // Silent: the connection stays open with nothing on it until the desktop gives up.
  for (;;) {
    const next = await receive(options.timeoutMs);
    if (!next) {
      options.say('timeout');
      return 1;
    }
    if ('end' in next) {
      options.say(next.end);
      return 1;
    }
  }
}
