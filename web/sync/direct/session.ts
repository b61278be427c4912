// One direct-sync session with the phone: the code, the Noise handshake, the proofs of the vault,
// the INFO exchange, then the phone's records and the files they name, merged by the sync pass.
// The desktop shows the code and takes the phone's changes one way; it never changes the phone.
// The scanning role is the phone's: it leads the exchange, merges both ways and serves its files.
// This file runs the link and hands each frame to its stage.
import { wipe } from '../../core/crypto';
import { VaultLockedError } from '../../core/crypto/errors';
import { getDEK, getLockEpoch, isUnlocked } from '../../core/dataKey/holder';
import { frame, TransferError, type CipherState, type NoiseHandshake } from '../phoneLink';
import { BodyStage } from './bodies';
import { isObject, readJsonOrNull, type SessionContext } from './context';
import { FileStage } from './files';
import { HandshakeStage } from './handshake';
import { Keepalive } from './keepalive';
import { type Inbound, type InboundHandlers, type InboundLink, receiveInThread } from './linkReceiver';
import { ProofStage } from './proofs';
import {
  DIRECT_SYNC_TIMINGS,
  DirectSyncError,
  KIND,
  message,
  peerFailure,
  type DirectSyncDeps,
  type DirectSyncReason,
  type DirectSyncRole,
  type DirectSyncState,
  type DirectSyncTimings,
  type LinkTransport,
} from './protocol';

type Listener = (state: DirectSyncState) => void;

function isFinal(state: DirectSyncState): boolean {
  return state.phase === 'done' || state.phase === 'failed';
}

export class DirectSyncSession {
  private current: DirectSyncState = { phase: 'starting' };
  private readonly listeners = new Set<Listener>();
  private readonly timings: DirectSyncTimings;
  private dataKey: Uint8Array | null = null;
  private epoch = 0;
  private release: (() => void) | null = null;
  private transport: LinkTransport | null = null;
  private sendCipher: CipherState | null = null;
  private handshakeHash: Uint8Array | null = null;
  private inbound: InboundLink | null = null;
  private frameChain: Promise<void> = Promise.resolve();
  private sends: Promise<void> = Promise.resolve();
  private doneReceived = false;
  private readonly keepalive: Keepalive;
  private readonly shared: SessionContext;
  private readonly handshake: HandshakeStage;
  private readonly proofs: ProofStage;
  private readonly bodies: BodyStage;
  private readonly files: FileStage;

  constructor(
    readonly role: DirectSyncRole,
    private readonly deps: DirectSyncDeps,
  ) {
    const timings = (this.timings = { ...DIRECT_SYNC_TIMINGS, ...deps.timings });
    this.keepalive = new Keepalive({
      pingMs: timings.pingMs,
      idleMs: timings.idleMs,
      ping: () => {
        this.send(KIND.ping).catch(() => {});
      },
      over: () => isFinal(this.current),
      unread: () => this.inbound?.unread() ?? false,
      silent: () => this.fail('closed', false),
    });
    this.shared = {
      role,
      deps,
      keepalive: this.keepalive,
      outcome: { peerName: '', applied: 0, conflictCopies: 0, waiting: 0 },
      stage: 'handshake',
      peer: null,
      agreedSyncId: null,
      dataKey: () => this.dataKey as Uint8Array,
      state: () => this.current,
      over: () => isFinal(this.current),
      holds: () => this.holds(),
      alive: () => this.alive(),
      send: (kind, body) => this.send(kind, body),
      setState: (next) => this.setState(next),
      progress: () => {
        const peer = this.shared.peer;
        this.setState({ phase: 'syncing', files: this.files.taken, ...(peer ? { peerName: peer.name } : {}) });
      },
      beside: (task) => this.beside(task),
      failWith: (error) => this.failWith(error),
      fail: (reason, notice) => this.fail(reason, notice),
      finish: () => {
        this.setState({ phase: 'done', outcome: { ...this.shared.outcome } });
        void this.end();
      },
    };
    this.files = new FileStage(this.shared);
    this.bodies = new BodyStage(this.shared, this.files);
    this.proofs = new ProofStage(this.shared, () => this.bodies.lead());
    this.handshake = new HandshakeStage(this.shared, {
      timings,
      takeKey: () => this.takeKey(),
      transport: () => this.transport,
      attach: (transport) => this.attach(transport),
      detach: () => this.detach(),
      sendFrame: (body, transport) => {
        this.sends = this.sends.then(() => (transport ?? (this.transport as LinkTransport)).send(frame(body))).catch(() => {});
      },
      established: (split) => this.established(split),
    });
  }

  get state(): DirectSyncState {
    return this.current;
  }

  /** Calls the listener with every new state; gives the function that ends the subscription. */
  subscribe(listener: Listener): () => void {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  }

  cancel(): void {
    this.fail('cancelled', true);
  }

  /** The showing side: takes the key, listens, writes the code and waits for the phone. */
  startShowing(): Promise<void> {
    return this.handshake.startShowing();
  }

  /** The scanning side: reads the code, dials its addresses and opens the handshake. */
  startScanning(text: string): Promise<void> {
    return this.handshake.startScanning(text);
  }

  private takeKey(): boolean {
    if (!isUnlocked()) {
      this.fail('locked', false);
      return false;
    }
    this.epoch = getLockEpoch();
    this.dataKey = getDEK();
    this.release = this.deps.hold();
    return true;
  }

  // ---- the link ----

  private attach(transport: LinkTransport): void {
    this.transport = transport;
    this.keepalive.armIdle();
    const handlers: InboundHandlers = {
      onInbound: (items) => {
        if (isFinal(this.current) || this.transport !== transport) return;
        this.keepalive.armIdle();
        for (const item of items) {
          this.keepalive.frameQueued();
          this.queue(async () => {
            try {
              // A peer let go meanwhile: its frames are not read.
              if (this.transport === transport) await this.handleInbound(item);
            } finally {
              this.keepalive.frameHandled();
            }
          });
        }
      },
      onClose: () => {
        this.queue(async () => {
          if (this.role === 'shows' && this.shared.stage === 'handshake') this.handshake.letGo(transport);
          else if (!this.doneReceived) this.fail('closed', false);
        });
      },
    };
    this.inbound = transport.receive ? transport.receive(handlers) : receiveInThread((next) => transport.setHandlers(next), handlers);
  }

  private detach(): void {
    this.keepalive.disarm();
    this.inbound?.close();
    this.inbound = null;
    this.transport = null;
  }

  private async established(split: ReturnType<NoiseHandshake['split']>): Promise<void> {
    this.sendCipher = split.send;
    this.handshakeHash = split.handshakeHash;
    // From here the receiver opens every frame; it keeps its own copy of the key.
    const recv = split.recv;
    try {
      this.inbound?.open(recv.key as Uint8Array, recv.n);
    } finally {
      recv.dispose();
    }
    this.shared.stage = 'hello';
    this.setState({ phase: 'syncing', files: 0 });
    await this.proofs.sendHello(split.handshakeHash);
  }

  // Frames are handled strictly one after the other; an error from one ends the session.
  private queue(task: () => Promise<void>): void {
    this.frameChain = this.frameChain.then(async () => {
      if (isFinal(this.current)) return;
      try {
        await task();
      } catch (error) {
        this.failWith(error);
      }
    });
  }

  // Work started beside the frame chain, so that file traffic goes on while it waits.
  private beside(task: () => Promise<void>): void {
    task().catch((error: unknown) => this.failWith(error));
  }

  // ---- frames ----

  private async handleInbound(item: Inbound): Promise<void> {
    if (item.kind === 'bad') throw new DirectSyncError('failed');
    if (item.kind === 'frame') {
      if (this.shared.stage !== 'handshake') throw new DirectSyncError('failed');
      await this.handshake.receive(item.body);
      if (this.shared.stage === 'handshake' && !isFinal(this.current)) this.inbound?.next();
      return;
    }
    const plain = item.body;
    if (plain.length === 0) throw new DirectSyncError('failed');
    await this.handleMessage(plain[0] as number, plain.subarray(1));
  }

  private async handleMessage(kind: number, body: Uint8Array): Promise<void> {
    if (kind === KIND.fail) {
      const value = readJsonOrNull(body);
      this.fail(peerFailure(isObject(value) ? value.reason : null), false);
      return;
    }
    if (kind === KIND.ping) return;
    if (kind === KIND.hello) {
      await this.proofs.receiveHello(body);
      return;
    }
    if (!this.proofs.proven) throw new DirectSyncError('failed');
    switch (kind) {
      case KIND.info:
        await this.proofs.receiveInfo(body);
        return;
      case KIND.stateRequest:
        this.beside(() => this.bodies.answerStateRequest());
        return;
      case KIND.state:
      case KIND.push:
        this.bodies.joinPiece(kind, body);
        return;
      case KIND.pushResult:
        if (this.role === 'scans') this.bodies.deliver(kind, body);
        return;
      case KIND.fileRequest:
        this.files.answerRequest(body);
        return;
      case KIND.fileChunk:
        await this.files.receiveChunk(body);
        return;
      case KIND.fileMissing:
        this.files.receiveMissing();
        return;
      case KIND.fileAck:
        this.files.takeAck(body);
        return;
      case KIND.done:
        // Only the scanning side says the exchange is over.
        if (this.role !== 'shows') return;
        this.doneReceived = true;
        this.beside(async () => this.shared.finish());
        return;
      default:
        // Kinds nobody here awaits (PUSH_RESULT and the like) are left unread.
        return;
    }
  }

  // ---- sending ----

  // Sealed in the order made, written in that order, one write at a time.
  private send(kind: number, body: Uint8Array | string = new Uint8Array(0)): Promise<void> {
    const cipher = this.sendCipher;
    const transport = this.transport;
    if (!cipher || !transport || cipher.key === null) return Promise.reject(new TransferError('closed'));
    let sealed: Uint8Array;
    try {
      sealed = frame(cipher.encrypt(message(kind as (typeof KIND)[keyof typeof KIND], body)));
    } catch (error) {
      return Promise.reject(error);
    }
    const sent = this.sends.then(() => transport.send(sealed));
    this.sends = sent.catch(() => {});
    return sent;
  }

  // ---- ending ----

  private holds(): boolean {
    return !isFinal(this.current) && isUnlocked() && getLockEpoch() === this.epoch;
  }

  private alive(): void {
    if (!this.holds()) throw new VaultLockedError();
  }

  private failWith(error: unknown): void {
    let reason: DirectSyncReason;
    if (error instanceof VaultLockedError) reason = 'locked';
    else if (error instanceof DirectSyncError) reason = error.reason;
    else if (error instanceof TransferError) reason = error.code === 'closed' ? 'closed' : 'failed';
    else {
      console.warn('Direct sync failed:', error instanceof Error ? error.message : 'Unknown error');
      reason = 'failed';
    }
    this.fail(reason, true);
  }

  private fail(reason: DirectSyncReason, notice: boolean): void {
    if (isFinal(this.current)) return;
    if (notice && this.sendCipher && this.transport) this.send(KIND.fail, JSON.stringify({ reason })).catch(() => {});
    this.setState({ phase: 'failed', reason });
    void this.end();
  }

  private async end(): Promise<void> {
    if (this.shared.stage === 'ended') return;
    this.shared.stage = 'ended';
    this.handshake.stop();
    this.keepalive.stop();
    this.files.end();
    this.bodies.end();
    // Nothing is read after the end: the receiving key goes at once, not after the last sends.
    this.inbound?.close();
    await this.lastSends();
    try {
      this.transport?.close();
    } catch {
      // Closing a link that is already gone.
    }
    this.handshake.dispose();
    this.sendCipher?.dispose();
    wipe(this.handshakeHash);
    wipe(this.dataKey);
    this.dataKey = null;
    this.release?.();
    this.release = null;
  }

  // The link closes only once the host has answered every send made before it, the FAIL last: a
  // close sent beside them travels apart from them and could reach the host first, and the phone
  // would see the end without its notice. A page short of processor time only makes the wait
  // longer. A send the phone does not take for as long as its own silence limit is given up: the
  // phone has given up on this side by then.
  private async lastSends(): Promise<void> {
    let timer: ReturnType<typeof setTimeout> | null = null;
    try {
      await Promise.race([this.sends, new Promise((resolve) => (timer = setTimeout(resolve, this.timings.idleMs)))]);
    } finally {
      if (timer !== null) clearTimeout(timer);
    }
  }

  private setState(next: DirectSyncState): void {
    if (isFinal(this.current)) return;
    this.current = next;
    for (const listener of [...this.listeners]) {
      try {
        listener(next);
      } catch (error) {
        console.warn('Direct sync listener failed:', error);
      }
    }
  }
}

/** The scanning side: connects to the code's addresses and leads the exchange. */
export function startFromScannedCode(code: string, deps: DirectSyncDeps): DirectSyncSession {
  const session = new DirectSyncSession('scans', deps);
  void session.startScanning(code);
  return session;
}

/** The showing side: a code for the phone to scan, then the phone's changes taken in. */
export function startShowingCode(deps: DirectSyncDeps): DirectSyncSession {
  const session = new DirectSyncSession('shows', deps);
  void session.startShowing();
  return session;
}
