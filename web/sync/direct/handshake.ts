// The code and the Noise handshake of a direct-sync session: the showing side writes the code and
// answers each peer until one completes the handshake; the scanning side reads the code and dials.
import { wipe } from '../../core/crypto';
import {
  CODE_LIFETIME_MS,
  CODE_VERSION,
  createInitiator,
  createResponder,
  encodeTransferCode,
  generateNoiseKeyPair,
  parseTransferCode,
  randomKeyBytes,
  TransferError,
  type NoiseHandshake,
  type TransferCodeInfo,
} from '../phoneLink';
import type { SessionContext } from './context';
import {
  DIRECT_PROTOCOL,
  MAX_FAILED_PEERS,
  SYNC_CODE_PREFIX,
  syncPrologue,
  type DirectSyncTimings,
  type LinkListener,
  type LinkTransport,
} from './protocol';

/** What the handshake asks of the session's link. */
export interface HandshakeLink {
  readonly timings: DirectSyncTimings;
  /** Takes the vault's data key for the session; false (and failed) while the vault is locked. */
  takeKey(): boolean;
  /** The transport whose frames the session reads now. */
  transport(): LinkTransport | null;
  attach(transport: LinkTransport): void;
  /** Stops reading the transport attached, without closing it. */
  detach(): void;
  /** Sends a handshake message, after those sent before, on the transport given or the one attached then. */
  sendFrame(message: Uint8Array, transport?: LinkTransport): void;
  /** The handshake completed: the session goes on encrypted. */
  established(split: ReturnType<NoiseHandshake['split']>): Promise<void>;
}

export class HandshakeStage {
  private listener: LinkListener | null = null;
  // The showing side's keys, kept to answer each peer until one completes the handshake.
  private door: { privateKey: Uint8Array; psk: Uint8Array; prologue: Uint8Array } | null = null;
  private failedPeers = 0;
  private handshakeTimer: ReturnType<typeof setTimeout> | null = null;
  private handshake: NoiseHandshake | null = null;
  private readonly timers = new Set<ReturnType<typeof setTimeout>>();

  constructor(
    private readonly session: SessionContext,
    private readonly link: HandshakeLink,
  ) {}

  /** The showing side: takes the key, listens, writes the code and waits for the phone. */
  async startShowing(): Promise<void> {
    const session = this.session;
    const deps = session.deps;
    if (!this.link.takeKey()) return;
    let listener: LinkListener;
    try {
      listener = await deps.link.listen();
    } catch (error) {
      session.fail(error instanceof TransferError && error.message === 'permission' ? 'permission' : 'no-wifi', false);
      return;
    }
    if (session.over()) {
      listener.close();
      return;
    }
    this.listener = listener;

    const expiresAt = deps.now() + CODE_LIFETIME_MS;
    let code: string;
    const keys = generateNoiseKeyPair();
    const psk = randomKeyBytes();
    try {
      code = encodeTransferCode({ addresses: listener.addresses, port: listener.port, publicKey: keys.publicKey, psk, expiresAt }, SYNC_CODE_PREFIX);
      // A responder that cannot be made is known before the code is shown.
      (await createResponder({ staticPrivateKey: keys.privateKey, psk, prologue: syncPrologue(code) })).dispose();
    } catch {
      wipe(keys.privateKey);
      wipe(psk);
      session.fail('no-wifi', false);
      return;
    }
    if (session.over()) {
      wipe(keys.privateKey);
      wipe(psk);
      return;
    }
    this.door = { privateKey: keys.privateKey, psk, prologue: syncPrologue(code) };

    session.setState({ phase: 'waiting', code, expiresAt });
    this.timer(expiresAt - deps.now(), () => {
      if (session.state().phase === 'waiting') session.fail('expired', false);
    });
    this.awaitPeer();
  }

  // The next peer to connect gets the handshake; the code stays shown until one completes it.
  private awaitPeer(): void {
    this.listener?.nextPeer().then(
      (transport) => void this.connected(transport),
      () => this.session.fail('closed', false),
    );
  }

  /** The scanning side: reads the code, dials its addresses and opens the handshake. */
  async startScanning(text: string): Promise<void> {
    const session = this.session;
    const deps = session.deps;
    // The desktop never scans: a side that only receives cannot lead.
    if (deps.oneWay) {
      session.fail('failed', false);
      return;
    }
    let info: TransferCodeInfo;
    try {
      info = parseTransferCode(text, deps.now(), SYNC_CODE_PREFIX);
    } catch (error) {
      const code = error instanceof TransferError ? error.code : null;
      session.fail(code === 'expired' || code === 'version' ? code : 'not-a-code', false);
      return;
    }
    // A code with extensions is one phone's for another; it carries nothing a direct sync reads.
    if (!text.startsWith(`${SYNC_CODE_PREFIX}${CODE_VERSION}:`) || info.addresses.length === 0) {
      wipe(info.psk);
      session.fail('not-a-code', false);
      return;
    }
    if (!this.link.takeKey()) {
      wipe(info.psk);
      return;
    }
    session.setState({ phase: 'connecting' });
    try {
      this.handshake = await createInitiator({ remoteStatic: info.publicKey, psk: info.psk, prologue: syncPrologue(text) });
    } catch {
      session.fail('failed', false);
      return;
    } finally {
      wipe(info.psk);
    }
    const deadline = deps.now() + this.link.timings.connectMs;
    let transport: LinkTransport | null = null;
    let permission = false;
    for (const address of info.addresses) {
      const left = deadline - deps.now();
      if (left <= 0 || session.over()) break;
      try {
        transport = await deps.link.connect(address, info.port, left);
        break;
      } catch (error) {
        if (error instanceof TransferError && error.message === 'permission') {
          permission = true;
          break;
        }
      }
    }
    if (session.over()) {
      transport?.close();
      return;
    }
    if (!transport) {
      session.fail(permission ? 'permission' : 'unreachable', false);
      return;
    }
    this.link.attach(transport);
    let first: Uint8Array;
    try {
      first = await this.handshake.writeMessage(Uint8Array.of(DIRECT_PROTOCOL));
    } catch {
      session.fail('handshake', false);
      return;
    }
    this.link.sendFrame(first, transport);
  }

  private async connected(transport: LinkTransport): Promise<void> {
    const door = this.door;
    if (this.session.over() || !door) {
      transport.close();
      return;
    }
    try {
      this.handshake = await createResponder({ staticPrivateKey: door.privateKey, psk: door.psk, prologue: door.prologue });
    } catch {
      this.session.fail('no-wifi', false);
      return;
    }
    if (this.session.over()) return;
    this.link.attach(transport);
    this.handshakeTimer = setTimeout(() => this.letGo(transport), this.link.timings.handshakeMs);
  }

  /**
   * A peer that failed the handshake, ended or stayed silent before completing it: it was not the
   * phone, or not in time. The code stays good for the next one, within a bound.
   */
  letGo(transport: LinkTransport): void {
    const session = this.session;
    if (this.link.transport() !== transport || session.stage !== 'handshake' || session.over()) return;
    if (this.handshakeTimer !== null) clearTimeout(this.handshakeTimer);
    this.handshakeTimer = null;
    this.link.detach();
    this.handshake?.dispose();
    this.handshake = null;
    transport.refuse?.();
    this.failedPeers += 1;
    if (this.failedPeers >= MAX_FAILED_PEERS) {
      session.fail('attempts', false);
      return;
    }
    this.awaitPeer();
  }

  /** A handshake message from the peer attached. */
  async receive(body: Uint8Array): Promise<void> {
    const session = this.session;
    const handshake = this.handshake as NoiseHandshake;
    const transport = this.link.transport() as LinkTransport;
    let payload: Uint8Array;
    try {
      payload = await handshake.readMessage(body);
    } catch {
      if (session.role === 'shows') this.letGo(transport);
      else session.fail('handshake', false);
      return;
    }
    // A peer let go while its message was read is gone.
    if (this.link.transport() !== transport || session.over()) return;
    if (session.role === 'scans') {
      if (payload[0] !== DIRECT_PROTOCOL) {
        session.fail('version', false);
        return;
      }
      await this.link.established(handshake.split());
      return;
    }
    // Only the phone that read the code can write this message: it stays.
    this.admitted();
    session.setState({ phase: 'connecting' });
    const speaks = payload.includes(DIRECT_PROTOCOL);
    let reply: Uint8Array;
    try {
      reply = await handshake.writeMessage(Uint8Array.of(speaks ? DIRECT_PROTOCOL : 0));
    } catch {
      session.fail('handshake', false);
      return;
    }
    this.link.sendFrame(reply);
    if (!speaks) {
      session.fail('version', false);
      return;
    }
    await this.link.established(handshake.split());
  }

  private admitted(): void {
    if (this.handshakeTimer !== null) clearTimeout(this.handshakeTimer);
    this.handshakeTimer = null;
    this.wipeDoor();
  }

  private wipeDoor(): void {
    if (!this.door) return;
    wipe(this.door.privateKey);
    wipe(this.door.psk);
    this.door = null;
  }

  private timer(ms: number, task: () => void): void {
    const handle = setTimeout(() => {
      this.timers.delete(handle);
      task();
    }, Math.max(0, ms));
    this.timers.add(handle);
  }

  /** The session ends: no more waiting for peers and no keys kept for them. */
  stop(): void {
    for (const handle of this.timers) clearTimeout(handle);
    this.timers.clear();
    if (this.handshakeTimer !== null) clearTimeout(this.handshakeTimer);
    this.handshakeTimer = null;
    this.wipeDoor();
    // Without a peer the listener closes the link; with one, the transport does, after the last sends.
    if (!this.link.transport()) this.listener?.close();
  }

  dispose(): void {
    this.handshake?.dispose();
  }
}
