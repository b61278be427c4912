// One direct-sync session with the phone: the code, the Noise handshake, the proofs of the vault,
// the INFO exchange, then the phone's records and the files they name, merged by the sync pass.
// The desktop shows the code and takes the phone's changes one way; it never changes the phone.
// The scanning role is the phone's: it leads the exchange, merges both ways and serves its files.
import { wipe } from '../../core/crypto';
import { VaultLockedError } from '../../core/crypto/errors';
import { getDEK, getLockEpoch, isUnlocked } from '../../core/dataKey/holder';
import { buildEnvelope, checkEnvelope, parseEnvelope, verifyEnvelope, type SyncEnvelope } from '../engine/envelope';
import { newSyncId } from '../engine/folder';
import { type BlobStore, checkKnownRecords, currentRecords, type PassReads, type SyncPassResult, syncVault } from '../engine/pass';
import { validateRecord, type BlobRef, type SyncRecord } from '../engine/records';
import { getSyncVault, recordDirectDevice, turnOnSync, type SyncVaultState } from '../engine/store';
import { deriveLinkKey } from '../engine/syncKeys';
import {
  CODE_LIFETIME_MS,
  CODE_VERSION,
  createInitiator,
  createResponder,
  encodeTransferCode,
  frame,
  generateNoiseKeyPair,
  parseTransferCode,
  randomKeyBytes,
  TransferError,
  type CipherState,
  type NoiseHandshake,
  type TransferCodeInfo,
} from '../phoneLink';
import { type Inbound, type InboundHandlers, type InboundLink, receiveInThread } from './linkReceiver';
import {
  ACK_EVERY_BYTES,
  bigBodyPieces,
  BLOB_ID,
  DIRECT_PROTOCOL,
  DIRECT_SYNC_TIMINGS,
  DirectSyncError,
  FILE_CHUNK_BYTES,
  KIND,
  linkProof,
  MAX_FAILED_PEERS,
  MAX_NAME_LENGTH,
  MAX_STATE_BYTES,
  message,
  MORE,
  peerFailure,
  readInfo,
  sameProof,
  SYNC_CODE_PREFIX,
  syncPrologue,
  WINDOW_BYTES,
  type BlobSink,
  type DirectSyncDeps,
  type DirectSyncOutcome,
  type DirectSyncReason,
  type DirectSyncRole,
  type DirectSyncState,
  type DirectSyncTimings,
  type LinkListener,
  type LinkTransport,
  type PeerInfo,
} from './protocol';

type Stage = 'handshake' | 'hello' | 'info' | 'ready' | 'ended';
type Listener = (state: DirectSyncState) => void;

interface Joining {
  kind: number;
  pieces: Uint8Array[];
  size: number;
  /** Ends the pinging that runs while the body comes in. */
  idle: () => void;
}

interface FileRequest {
  blob: BlobRef;
  sink: BlobSink;
  received: number;
  unacknowledged: number;
  /** Whether the whole file arrived; settles once. */
  ended: Promise<boolean>;
  end: (success: boolean) => void;
  finished: boolean;
  /** Passed over by the merge: its bytes are still read, as the phone sends them, and dropped. */
  abandoned: boolean;
  discarded: Promise<void> | null;
}

// Files asked for ahead of the merge, so that one file's checks overlap the next one's transfer.
// The phone serves requests one after the other and counts acknowledgements per file, so an
// acknowledgement of one file may count towards the next: what is asked and still to come stays
// within its send window whatever it makes of them.
const AHEAD_FILES = 4;

const decoder = new TextDecoder('utf-8', { fatal: true });

const NOTHING_MERGED: SyncPassResult = { publish: [], applied: 0, conflictCopies: 0, waiting: 0, failedPeers: [], restamped: 0, sameContent: 0 };

function isFinal(state: DirectSyncState): boolean {
  return state.phase === 'done' || state.phase === 'failed';
}

function readJson(body: Uint8Array): unknown {
  try {
    return JSON.parse(decoder.decode(body));
  } catch {
    throw new DirectSyncError('failed');
  }
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

export class DirectSyncSession {
  private current: DirectSyncState = { phase: 'starting' };
  private readonly listeners = new Set<Listener>();
  private readonly timings: DirectSyncTimings;
  private stage: Stage = 'handshake';
  private dataKey: Uint8Array | null = null;
  private epoch = 0;
  private release: (() => void) | null = null;
  private listener: LinkListener | null = null;
  // The showing side's keys, kept to answer each peer until one completes the handshake.
  private door: { privateKey: Uint8Array; psk: Uint8Array; prologue: Uint8Array } | null = null;
  private failedPeers = 0;
  private handshakeTimer: ReturnType<typeof setTimeout> | null = null;
  private transport: LinkTransport | null = null;
  private handshake: NoiseHandshake | null = null;
  private sendCipher: CipherState | null = null;
  private handshakeHash: Uint8Array | null = null;
  private inbound: InboundLink | null = null;
  private frameChain: Promise<void> = Promise.resolve();
  private sends: Promise<void> = Promise.resolve();
  private helloSent = false;
  private helloReceived = false;
  private peerProven = false;
  private infoSent = false;
  private peer: PeerInfo | null = null;
  private joining: Joining | null = null;
  // Files asked for whose last chunk has not come, in the order asked: a chunk is the first one's.
  private readonly inFlight: FileRequest[] = [];
  // Files asked for that the merge has not fetched yet, in the order asked.
  private readonly unclaimed: FileRequest[] = [];
  // Blobs the merge said it will fetch, not asked for yet.
  private expected: BlobRef[] = [];
  private agreedSyncId: string | null = null;
  private files = 0;
  private doneReceived = false;
  // The scanning side's wait for the showing side's STATE or PUSH_RESULT, and what came unawaited.
  private awaited: { kind: number; resolve: (body: Uint8Array) => void; reject: (error: unknown) => void } | null = null;
  private readonly keptAside: { kind: number; body: Uint8Array }[] = [];
  // Blob id to stored path of the files this side offered in its last state.
  private readonly offered = new Map<string, string>();
  private serving: Promise<void> = Promise.resolve();
  private sentBytes = 0;
  private acknowledgedBytes = 0;
  private wakeSender: (() => void) | null = null;
  private readonly outcome: DirectSyncOutcome = { peerName: '', applied: 0, conflictCopies: 0, waiting: 0 };
  private readonly timers = new Set<ReturnType<typeof setTimeout>>();
  private idleTimer: ReturnType<typeof setTimeout> | null = null;
  private pinger: ReturnType<typeof setInterval> | null = null;
  private busyDepth = 0;
  // Work of this side that keeps the idle timer from running out: the phone may rightly send
  // nothing while this side merges and commits. Waiting for the phone's file does not count.
  private localWork = 0;
  private peerWaits = 0;
  // Frames that arrived and wait on the frame chain: the phone sent them, so it is not silent.
  private framesQueued = 0;

  constructor(
    readonly role: DirectSyncRole,
    private readonly deps: DirectSyncDeps,
  ) {
    this.timings = { ...DIRECT_SYNC_TIMINGS, ...deps.timings };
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

  // ---- start ----

  /** The showing side: takes the key, listens, writes the code and waits for the phone. */
  async startShowing(): Promise<void> {
    if (!this.takeKey()) return;
    let listener: LinkListener;
    try {
      listener = await this.deps.link.listen();
    } catch (error) {
      this.fail(error instanceof TransferError && error.message === 'permission' ? 'permission' : 'no-wifi', false);
      return;
    }
    if (isFinal(this.current)) {
      listener.close();
      return;
    }
    this.listener = listener;

    const expiresAt = this.deps.now() + CODE_LIFETIME_MS;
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
      this.fail('no-wifi', false);
      return;
    }
    if (isFinal(this.current)) {
      wipe(keys.privateKey);
      wipe(psk);
      return;
    }
    this.door = { privateKey: keys.privateKey, psk, prologue: syncPrologue(code) };

    this.setState({ phase: 'waiting', code, expiresAt });
    this.timer(expiresAt - this.deps.now(), () => {
      if (this.current.phase === 'waiting') this.fail('expired', false);
    });
    this.awaitPeer();
  }

  // The next peer to connect gets the handshake; the code stays shown until one completes it.
  private awaitPeer(): void {
    this.listener?.nextPeer().then(
      (transport) => void this.connected(transport),
      () => this.fail('closed', false),
    );
  }

  /** The scanning side: reads the code, dials its addresses and opens the handshake. */
  async startScanning(text: string): Promise<void> {
    // The desktop never scans: a side that only receives cannot lead.
    if (this.deps.oneWay) {
      this.fail('failed', false);
      return;
    }
    let info: TransferCodeInfo;
    try {
      info = parseTransferCode(text, this.deps.now(), SYNC_CODE_PREFIX);
    } catch (error) {
      const code = error instanceof TransferError ? error.code : null;
      this.fail(code === 'expired' || code === 'version' ? code : 'not-a-code', false);
      return;
    }
    // A code with extensions is one phone's for another; it carries nothing a direct sync reads.
    if (!text.startsWith(`${SYNC_CODE_PREFIX}${CODE_VERSION}:`) || info.addresses.length === 0) {
      wipe(info.psk);
      this.fail('not-a-code', false);
      return;
    }
    if (!this.takeKey()) {
      wipe(info.psk);
      return;
    }
    this.setState({ phase: 'connecting' });
    try {
      this.handshake = await createInitiator({ remoteStatic: info.publicKey, psk: info.psk, prologue: syncPrologue(text) });
    } catch {
      this.fail('failed', false);
      return;
    } finally {
      wipe(info.psk);
    }
    const deadline = this.deps.now() + this.timings.connectMs;
    let transport: LinkTransport | null = null;
    let permission = false;
    for (const address of info.addresses) {
      const left = deadline - this.deps.now();
      if (left <= 0 || isFinal(this.current)) break;
      try {
        transport = await this.deps.link.connect(address, info.port, left);
        break;
      } catch (error) {
        if (error instanceof TransferError && error.message === 'permission') {
          permission = true;
          break;
        }
      }
    }
    if (isFinal(this.current)) {
      transport?.close();
      return;
    }
    if (!transport) {
      this.fail(permission ? 'permission' : 'unreachable', false);
      return;
    }
    this.attach(transport);
    const opened = transport;
    let first: Uint8Array;
    try {
      first = await this.handshake.writeMessage(Uint8Array.of(DIRECT_PROTOCOL));
    } catch {
      this.fail('handshake', false);
      return;
    }
    this.sends = this.sends.then(() => opened.send(frame(first))).catch(() => {});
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

  private async connected(transport: LinkTransport): Promise<void> {
    const door = this.door;
    if (isFinal(this.current) || !door) {
      transport.close();
      return;
    }
    try {
      this.handshake = await createResponder({ staticPrivateKey: door.privateKey, psk: door.psk, prologue: door.prologue });
    } catch {
      this.fail('no-wifi', false);
      return;
    }
    if (isFinal(this.current)) return;
    this.attach(transport);
    this.handshakeTimer = setTimeout(() => this.letGo(transport), this.timings.handshakeMs);
  }

  // A peer that failed the handshake, ended or stayed silent before completing it: it was not the
  // phone, or not in time. The code stays good for the next one, within a bound.
  private letGo(transport: LinkTransport): void {
    if (this.transport !== transport || this.stage !== 'handshake' || isFinal(this.current)) return;
    if (this.handshakeTimer !== null) clearTimeout(this.handshakeTimer);
    this.handshakeTimer = null;
    if (this.idleTimer !== null) clearTimeout(this.idleTimer);
    this.idleTimer = null;
    this.inbound?.close();
    this.inbound = null;
    this.transport = null;
    this.handshake?.dispose();
    this.handshake = null;
    transport.refuse?.();
    this.failedPeers += 1;
    if (this.failedPeers >= MAX_FAILED_PEERS) {
      this.fail('attempts', false);
      return;
    }
    this.awaitPeer();
  }

  private attach(transport: LinkTransport): void {
    this.transport = transport;
    this.armIdle();
    const handlers: InboundHandlers = {
      onInbound: (items) => {
        if (isFinal(this.current) || this.transport !== transport) return;
        this.armIdle();
        for (const item of items) {
          this.framesQueued += 1;
          this.queue(async () => {
            try {
              // A peer let go meanwhile: its frames are not read.
              if (this.transport === transport) await this.handleInbound(item);
            } finally {
              this.framesQueued -= 1;
              if (this.framesQueued === 0 && !isFinal(this.current)) this.armIdle();
            }
          });
        }
      },
      onClose: () => {
        this.queue(async () => {
          if (this.role === 'shows' && this.stage === 'handshake') this.letGo(transport);
          else if (!this.doneReceived) this.fail('closed', false);
        });
      },
    };
    this.inbound = transport.receive ? transport.receive(handlers) : receiveInThread((next) => transport.setHandlers(next), handlers);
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
      if (this.stage !== 'handshake') throw new DirectSyncError('failed');
      await this.handshakeFrame(item.body);
      if (this.stage === 'handshake' && !isFinal(this.current)) this.inbound?.next();
      return;
    }
    const plain = item.body;
    if (plain.length === 0) throw new DirectSyncError('failed');
    await this.handleMessage(plain[0] as number, plain.subarray(1));
  }

  private async handshakeFrame(body: Uint8Array): Promise<void> {
    const handshake = this.handshake as NoiseHandshake;
    const transport = this.transport as LinkTransport;
    let payload: Uint8Array;
    try {
      payload = await handshake.readMessage(body);
    } catch {
      if (this.role === 'shows') this.letGo(transport);
      else this.fail('handshake', false);
      return;
    }
    // A peer let go while its message was read is gone.
    if (this.transport !== transport || isFinal(this.current)) return;
    if (this.role === 'scans') {
      if (payload[0] !== DIRECT_PROTOCOL) {
        this.fail('version', false);
        return;
      }
      await this.handshakeDone(handshake);
      return;
    }
    // Only the phone that read the code can write this message: it stays.
    this.admitted();
    this.setState({ phase: 'connecting' });
    const speaks = payload.includes(DIRECT_PROTOCOL);
    let reply: Uint8Array;
    try {
      reply = await handshake.writeMessage(Uint8Array.of(speaks ? DIRECT_PROTOCOL : 0));
    } catch {
      this.fail('handshake', false);
      return;
    }
    this.sends = this.sends.then(() => (this.transport as LinkTransport).send(frame(reply))).catch(() => {});
    if (!speaks) {
      this.fail('version', false);
      return;
    }
    await this.handshakeDone(handshake);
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

  private async handshakeDone(handshake: NoiseHandshake): Promise<void> {
    const split = handshake.split();
    this.sendCipher = split.send;
    this.handshakeHash = split.handshakeHash;
    // From here the receiver opens every frame; it keeps its own copy of the key.
    const recv = split.recv;
    try {
      this.inbound?.open(recv.key as Uint8Array, recv.n);
    } finally {
      recv.dispose();
    }
    this.stage = 'hello';
    this.setState({ phase: 'syncing', files: 0 });
    await this.sendHello();
  }

  private async handleMessage(kind: number, body: Uint8Array): Promise<void> {
    if (kind === KIND.fail) {
      const value = readJsonOrNull(body);
      this.fail(peerFailure(isObject(value) ? value.reason : null), false);
      return;
    }
    if (kind === KIND.ping) return;
    if (kind === KIND.hello) {
      await this.receiveHello(body);
      return;
    }
    if (!this.peerProven) throw new DirectSyncError('failed');
    switch (kind) {
      case KIND.info:
        await this.receiveInfo(body);
        return;
      case KIND.stateRequest:
        this.beside(() => this.answerStateRequest());
        return;
      case KIND.state:
      case KIND.push:
        this.joinPiece(kind, body);
        return;
      case KIND.pushResult:
        if (this.role === 'scans') this.deliver(kind, body);
        return;
      case KIND.fileRequest:
        this.answerFileRequest(body);
        return;
      case KIND.fileChunk:
        await this.receiveChunk(body);
        return;
      case KIND.fileMissing: {
        const request = this.inFlight[0];
        if (!request) throw new DirectSyncError('failed');
        request.end(false);
        return;
      }
      case KIND.fileAck:
        this.takeAck(body);
        return;
      case KIND.done:
        // Only the scanning side says the exchange is over.
        if (this.role !== 'shows') return;
        this.doneReceived = true;
        this.beside(async () => this.finishDone());
        return;
      default:
        // Kinds nobody here awaits (PUSH_RESULT and the like) are left unread.
        return;
    }
  }

  // ---- hello and info ----

  private async sendHello(): Promise<void> {
    const linkKey = await deriveLinkKey(this.dataKey as Uint8Array);
    let proof: string;
    try {
      proof = await linkProof(linkKey, this.role, this.deps.vaultId, this.handshakeHash as Uint8Array);
    } finally {
      wipe(linkKey);
    }
    await this.send(KIND.hello, JSON.stringify({ v: DIRECT_PROTOCOL, proof }));
    this.helloSent = true;
    await this.tryInfo();
  }

  private async receiveHello(body: Uint8Array): Promise<void> {
    if (this.stage !== 'hello' || this.helloReceived) throw new DirectSyncError('failed');
    this.helloReceived = true;
    const value = readJson(body);
    if (!isObject(value)) throw new DirectSyncError('failed');
    if (value.v !== DIRECT_PROTOCOL) throw new DirectSyncError('version');
    const linkKey = await deriveLinkKey(this.dataKey as Uint8Array);
    let expected: string;
    try {
      expected = await linkProof(linkKey, this.role === 'shows' ? 'scans' : 'shows', this.deps.vaultId, this.handshakeHash as Uint8Array);
    } finally {
      wipe(linkKey);
    }
    if (!sameProof(value.proof, expected)) throw new DirectSyncError('other-vault');
    this.peerProven = true;
    await this.tryInfo();
  }

  private async receiveInfo(body: Uint8Array): Promise<void> {
    if (this.peer) throw new DirectSyncError('failed');
    const info = readInfo(readJson(body), this.role === 'shows');
    if (!info) throw new DirectSyncError('failed');
    this.peer = info;
    this.outcome.peerName = info.name;
    if (this.role === 'scans') await this.introduced();
    else await this.tryInfo();
  }

  // The showing side answers INFO; it sends its own only once the phone's has come.
  private async tryInfo(): Promise<void> {
    if (this.role === 'scans') {
      await this.sendScanningInfo();
      return;
    }
    if (this.infoSent || !this.helloSent || !this.peerProven || !this.peer) return;
    const row = await this.startInfo();
    const peer = this.peer;
    if (peer.deviceId === row.deviceId) throw new DirectSyncError('same-device');
    let syncId = row.enabled ? row.syncId : null;
    if (syncId === null) {
      syncId = peer.syncId ?? newSyncId(randomKeyBytes(16));
      if (this.deps.oneWay) this.agreedSyncId = syncId;
      else await turnOnSync(this.deps.vaultId, syncId, this.deps.now());
    }
    this.stage = 'ready';
    this.setState({ phase: 'syncing', files: this.files, peerName: peer.name });
    await this.sendInfo(row.deviceId, syncId);
  }

  // The scanning side introduces itself first, with its sync id or null while sync is off.
  private async sendScanningInfo(): Promise<void> {
    if (this.infoSent || !this.helloSent || !this.peerProven) return;
    const row = await this.startInfo();
    await this.sendInfo(row.deviceId, row.enabled ? row.syncId : null);
    await this.introduced();
  }

  // INFO is sent once: the vault's sync row it speaks for, read inside the session's work.
  private async startInfo(): Promise<SyncVaultState> {
    this.infoSent = true;
    this.stage = 'info';
    await this.deps.enter?.();
    const row = await getSyncVault(this.deps.vaultId);
    this.alive();
    if (!row) throw new DirectSyncError('failed');
    return row;
  }

  private async sendInfo(deviceId: string, syncId: string | null): Promise<void> {
    await this.send(KIND.info, JSON.stringify({ deviceId, name: this.deps.deviceName.slice(0, MAX_NAME_LENGTH), syncId }));
  }

  // The scanning side, once both introductions are made: the same sync id on both, then it leads.
  private async introduced(): Promise<void> {
    if (this.stage !== 'info' || !this.infoSent || !this.peer) return;
    const peer = this.peer;
    await this.deps.enter?.();
    const row = await getSyncVault(this.deps.vaultId);
    this.alive();
    if (!row) throw new DirectSyncError('failed');
    if (peer.deviceId === row.deviceId) throw new DirectSyncError('same-device');
    if (!row.enabled) await turnOnSync(this.deps.vaultId, peer.syncId as string, this.deps.now());
    this.stage = 'ready';
    this.setState({ phase: 'syncing', files: this.files, peerName: peer.name });
    this.beside(() => this.lead());
  }

  // The exchange as the scanning side leads it: the peer's state in, this side's state out, the
  // peer's state once more when the push changed anything there, then DONE.
  private async lead(): Promise<void> {
    const peer = this.peer as PeerInfo;
    await this.send(KIND.stateRequest);
    await this.mergeState(await this.awaitMessage(KIND.state));
    await this.busy(true, async () => {
      const text = await this.ownState();
      for (const piece of bigBodyPieces(text)) await this.send(KIND.push, piece);
    });
    const result = readJson(await this.awaitMessage(KIND.pushResult));
    if (!isObject(result)) throw new DirectSyncError('failed');
    if (Number(result.applied) > 0 || Number(result.restamped) > 0) {
      await this.send(KIND.stateRequest);
      await this.mergeState(await this.awaitMessage(KIND.state));
    }
    await this.deps.enter?.();
    this.alive();
    await recordDirectDevice(this.deps.vaultId, peer.deviceId, peer.name, new Date(this.deps.now()).toISOString());
    await this.send(KIND.done);
    this.setState({ phase: 'done', outcome: { ...this.outcome } });
    void this.end();
  }

  // This side's records, each file described by blob id and size, and its key envelope.
  private async ownState(): Promise<string> {
    await this.deps.enter?.();
    this.alive();
    this.offered.clear();
    const records = await currentRecords(this.deps.vaultId, this.dataKey as Uint8Array, this.fileStore());
    let envelope: SyncEnvelope | null = null;
    try {
      envelope = await buildEnvelope(this.deps.vaultId, this.dataKey as Uint8Array);
    } catch {
      // A vault without key material sends its records alone.
    }
    return JSON.stringify(envelope ? { envelope, records } : { records });
  }

  private deliver(kind: number, body: Uint8Array): void {
    const awaited = this.awaited;
    if (awaited?.kind === kind) {
      this.awaited = null;
      awaited.resolve(body);
      return;
    }
    this.keptAside.push({ kind, body });
  }

  private awaitMessage(kind: number): Promise<Uint8Array> {
    const index = this.keptAside.findIndex((kept) => kept.kind === kind);
    if (index >= 0) return Promise.resolve((this.keptAside.splice(index, 1)[0] as { body: Uint8Array }).body);
    if (isFinal(this.current)) return Promise.reject(new DirectSyncError('closed'));
    return new Promise((resolve, reject) => {
      this.awaited = { kind, resolve, reject };
    });
  }

  // ---- state and push ----

  private async answerStateRequest(): Promise<void> {
    await this.busy(false, async () => {
      if (!this.deps.oneWay) throw new DirectSyncError('failed');
      // One way: an empty state, and no files offered.
      for (const piece of bigBodyPieces(JSON.stringify({ records: [] }))) await this.send(KIND.state, piece);
    });
  }

  // A big body takes a while to come in whole and to be read: this side pings from its first piece,
  // and the merge that reads it takes over the pinging before the join lets go.
  private joinPiece(kind: number, body: Uint8Array): void {
    if (this.joining && this.joining.kind !== kind) throw new DirectSyncError('failed');
    const joining = (this.joining ??= { kind, pieces: [], size: 0, idle: this.startBusy(false) });
    const text = body.subarray(1);
    joining.size += text.length;
    if (joining.size > MAX_STATE_BYTES) throw new DirectSyncError('failed');
    joining.pieces.push(text.slice());
    if (body[0] === MORE) return;
    this.joining = null;
    try {
      const whole = new Uint8Array(joining.size);
      let at = 0;
      for (const piece of joining.pieces) {
        whole.set(piece, at);
        at += piece.length;
      }
      joining.pieces = [];
      // Only the showing side takes a PUSH; a STATE is what the scanning side asked for.
      if (kind === KIND.push && this.role === 'shows') this.beside(() => this.mergePush(whole));
      else if (kind === KIND.state && this.role === 'scans') this.deliver(kind, whole);
    } finally {
      joining.idle();
    }
  }

  private async mergePush(body: Uint8Array): Promise<void> {
    const oneWay = this.deps.oneWay;
    if (!oneWay || this.stage !== 'ready' || !this.peer) throw new DirectSyncError('failed');
    const peer = this.peer;
    await this.busy(true, async () => {
      const { records, dropped, envelope } = readState(body);
      await this.deps.enter?.();
      if (envelope) await this.notePasswordChange(envelope);
      this.alive();
      const known = await this.knownPush(peer.deviceId, records);
      const result: SyncPassResult = known?.settled ? NOTHING_MERGED : await oneWay.writes(async () => {
        if (this.agreedSyncId !== null) {
          const row = await getSyncVault(this.deps.vaultId);
          if (!row?.enabled) await turnOnSync(this.deps.vaultId, this.agreedSyncId, this.deps.now());
        }
        this.alive();
        const merged = await syncVault(this.deps.vaultId, [{ peerId: peer.deviceId, records }], {
          nowMs: this.deps.now(),
          dek: this.dataKey as Uint8Array,
          blobs: this.fileStore(),
          guard: () => this.alive(),
          oneWay: true,
          reads: known?.reads,
        });
        await this.dropUnfetched();
        return merged;
      });
      if (result.failedPeers.length > 0) throw new DirectSyncError('failed');
      this.agreedSyncId = null;
      this.outcome.applied += result.applied - result.sameContent;
      this.outcome.conflictCopies += result.conflictCopies;
      this.outcome.waiting = result.waiting + dropped;
      await this.send(KIND.pushResult, JSON.stringify({ applied: result.applied, restamped: result.restamped }));
    });
  }

  // A push of nothing but what this copy holds already writes nothing: no import session rewrites
  // the copy's file for it. What the check read serves the merge that follows. Sync still to be
  // switched on is a write: no check.
  private async knownPush(peerId: string, records: SyncRecord[]): Promise<{ settled: boolean; reads: PassReads } | null> {
    if (this.agreedSyncId !== null) return null;
    const known = await checkKnownRecords(this.deps.vaultId, [{ peerId, records }], this.deps.now());
    this.alive();
    return known;
  }

  // The scanning side merges the state it asked for into its own vault, both ways.
  private async mergeState(body: Uint8Array): Promise<void> {
    const peer = this.peer as PeerInfo;
    await this.busy(true, async () => {
      const { records, dropped, envelope } = readState(body);
      await this.deps.enter?.();
      if (envelope) await this.notePasswordChange(envelope);
      this.alive();
      const result = await syncVault(this.deps.vaultId, [{ peerId: peer.deviceId, records }], {
        nowMs: this.deps.now(),
        dek: this.dataKey as Uint8Array,
        blobs: this.fileStore(),
        guard: () => this.alive(),
      });
      await this.dropUnfetched();
      if (result.failedPeers.length > 0) throw new DirectSyncError('failed');
      this.outcome.applied += result.applied - result.sameContent;
      this.outcome.conflictCopies += result.conflictCopies;
      this.outcome.waiting = result.waiting + dropped;
    });
  }

  private async notePasswordChange(text: string): Promise<void> {
    let envelope: SyncEnvelope;
    try {
      envelope = parseEnvelope(text);
    } catch {
      return;
    }
    if (envelope.vaultId !== this.deps.vaultId || !(await verifyEnvelope(envelope, this.dataKey as Uint8Array))) return;
    try {
      if ((await checkEnvelope(this.deps.vaultId, envelope)).status === 'password_changed') this.outcome.passwordChanged = envelope;
    } catch {
      // An envelope of another sync id or one that does not verify changes nothing here.
    }
  }

  private finishDone(): void {
    this.setState({ phase: 'done', outcome: { ...this.outcome } });
    void this.end();
  }

  // ---- files ----

  // The file store of a merge. One way it describes nothing and copies nothing; both ways it offers
  // its stored files by blob id and size. Either way it fetches each file a record names over the link.
  private fileStore(): BlobStore {
    const own = this.deps.oneWay ? undefined : this.deps.ownFiles;
    return {
      describe: async (_kind, _column, stored) => {
        if (!own || typeof stored !== 'string') return null;
        const size = await own.size(stored);
        if (size === null) return null;
        const id = await this.deps.hashFile(stored);
        this.offered.set(id, stored);
        return { id, size };
      },
      duplicate: async (_kind, _column, stored) => {
        if (!own || typeof stored !== 'string') throw new Error('A one-way merge makes no conflict copies');
        return own.duplicate(stored);
      },
      fetch: (_kind, _column, _itemId, blob) => this.fetchFile(blob),
      expect: (blobs) => {
        this.expected = blobs.filter((blob) => BLOB_ID.test(blob.id));
        this.askAhead();
      },
    };
  }

  private async fetchFile(blob: BlobRef): Promise<unknown | null> {
    if (!BLOB_ID.test(blob.id)) return null;
    this.alive();
    const request = this.claim(blob);
    if (!request) return null;
    this.peerWaits += 1;
    let success: boolean;
    try {
      success = await request.ended;
    } finally {
      this.peerWaits -= 1;
    }
    const sink = request.sink;
    if (!success) {
      await sink.discard();
      this.alive();
      return null;
    }
    const value = await sink.finish();
    if (value === null || value === undefined) return null;
    this.files += 1;
    if (!isFinal(this.current)) this.setState({ phase: 'syncing', files: this.files, ...(this.peer ? { peerName: this.peer.name } : {}) });
    return value;
  }

  // The request for the blob the merge fetches now: the one asked ahead for it, or a new one. Files
  // asked ahead of it were passed over and are dropped.
  private claim(blob: BlobRef): FileRequest | null {
    const same = (other: BlobRef) => other.id === blob.id && other.size === blob.size;
    let request: FileRequest | null = null;
    const asked = this.unclaimed.findIndex((other) => same(other.blob));
    if (asked >= 0) {
      const passed = this.unclaimed.splice(0, asked + 1);
      request = passed.pop() as FileRequest;
      for (const other of passed) this.abandon(other);
    } else {
      const coming = this.expected.findIndex(same);
      if (coming >= 0) {
        this.expected.splice(0, coming + 1);
        for (const other of this.unclaimed.splice(0)) this.abandon(other);
      }
      request = this.ask(blob);
      if (request) this.unclaimed.splice(this.unclaimed.indexOf(request), 1);
    }
    this.askAhead();
    return request;
  }

  private askAhead(): void {
    while (this.expected.length > 0 && this.unclaimed.length < AHEAD_FILES) {
      if (isFinal(this.current) || !isUnlocked() || getLockEpoch() !== this.epoch) return;
      const next = this.expected[0] as BlobRef;
      const coming = this.inFlight.reduce((sum, request) => sum + request.blob.size - request.received, 0);
      if (this.inFlight.length > 0 && coming + next.size > WINDOW_BYTES) return;
      this.expected.shift();
      this.ask(next);
    }
  }

  // Sends FILE_REQUEST; the file's chunks come after those of every file asked before it.
  private ask(blob: BlobRef): FileRequest | null {
    const sink = this.deps.oneWay ? this.deps.oneWay.receiveFile(blob) : this.deps.ownFiles?.receive(blob);
    if (!sink) return null;
    let settle!: (success: boolean) => void;
    const request: FileRequest = {
      blob,
      sink,
      received: 0,
      unacknowledged: 0,
      ended: new Promise<boolean>((resolve) => (settle = resolve)),
      finished: false,
      abandoned: false,
      discarded: null,
      end: (success) => {
        if (request.finished) return;
        request.finished = true;
        const at = this.inFlight.indexOf(request);
        if (at >= 0) this.inFlight.splice(at, 1);
        settle(success);
        if (request.abandoned) request.discarded = sink.discard().catch(() => {});
        this.askAhead();
      },
    };
    this.inFlight.push(request);
    this.unclaimed.push(request);
    this.send(KIND.fileRequest, JSON.stringify({ id: blob.id })).catch(() => request.end(false));
    return request;
  }

  // A file the merge will not fetch. One still coming is discarded once its last chunk is read.
  private abandon(request: FileRequest): void {
    request.abandoned = true;
    if (request.finished) request.discarded = request.sink.discard().catch(() => {});
  }

  // After the merge: files asked ahead that it never fetched are read to their end and discarded,
  // so that nothing of them is left staged or still arriving when the counts go back.
  private async dropUnfetched(): Promise<void> {
    this.expected = [];
    const dropped = this.unclaimed.splice(0);
    for (const request of dropped) this.abandon(request);
    if (dropped.length === 0) return;
    this.peerWaits += 1;
    try {
      await Promise.all(dropped.map((request) => request.ended));
    } finally {
      this.peerWaits -= 1;
    }
    await Promise.all(dropped.map((request) => request.discarded));
    this.alive();
  }

  private async receiveChunk(body: Uint8Array): Promise<void> {
    const request = this.inFlight[0];
    if (!request || body.length === 0) throw new DirectSyncError('failed');
    const data = body.subarray(1);
    request.received += data.length;
    if (request.received > request.blob.size) throw new DirectSyncError('failed');
    if (data.length > 0 && !request.abandoned) await request.sink.write(data);
    request.unacknowledged += data.length;
    const last = body[0] !== MORE;
    if (request.unacknowledged >= ACK_EVERY_BYTES || last) {
      request.unacknowledged = 0;
      this.send(KIND.fileAck, JSON.stringify({ n: request.received })).catch(() => {});
    }
    if (last) request.end(request.received === request.blob.size);
  }

  // Requests are served one after the other; a file this side did not offer is missing (the
  // one-way side offers none).
  private answerFileRequest(body: Uint8Array): void {
    const value = readJson(body);
    if (!isObject(value) || typeof value.id !== 'string' || !BLOB_ID.test(value.id)) throw new DirectSyncError('failed');
    const path = this.deps.oneWay ? undefined : this.offered.get(value.id);
    this.serving = this.serving.then(() => this.serveFile(path)).catch((error: unknown) => this.failWith(error));
  }

  private async serveFile(path: string | undefined): Promise<void> {
    if (isFinal(this.current)) return;
    const own = this.deps.ownFiles;
    const size = path !== undefined && own ? await own.size(path) : null;
    if (path === undefined || !own || size === null) {
      await this.send(KIND.fileMissing).catch(() => {});
      return;
    }
    await this.busy(false, async () => {
      this.sentBytes = 0;
      this.acknowledgedBytes = 0;
      let at = 0;
      do {
        if (isFinal(this.current)) return;
        const data = await own.read(path, at, Math.min(FILE_CHUNK_BYTES, size - at));
        // A file that shrank while served cannot reach its announced size.
        if (data.length === 0 && at < size) throw new DirectSyncError('failed');
        at += data.length;
        const chunk = new Uint8Array(1 + data.length);
        chunk[0] = at < size ? MORE : 0;
        chunk.set(data, 1);
        await this.send(KIND.fileChunk, chunk);
        this.sentBytes += data.length;
        while (this.sentBytes - this.acknowledgedBytes > WINDOW_BYTES && !isFinal(this.current)) {
          await new Promise<void>((resolve) => (this.wakeSender = resolve));
        }
      } while (at < size);
    });
  }

  private takeAck(body: Uint8Array): void {
    const value = readJsonOrNull(body);
    const n = isObject(value) ? value.n : null;
    if (typeof n !== 'number' || n <= this.acknowledgedBytes) return;
    this.acknowledgedBytes = n;
    const wake = this.wakeSender;
    this.wakeSender = null;
    wake?.();
  }

  // ---- busy, ping, idle ----

  // While this side is busy it pings the phone; local work also holds off its own idle timer.
  private async busy<T>(local: boolean, work: () => Promise<T>): Promise<T> {
    const stop = this.startBusy(local);
    try {
      return await work();
    } finally {
      stop();
    }
  }

  // Busy work begins; gives the function that ends it, once.
  private startBusy(local: boolean): () => void {
    this.busyDepth += 1;
    if (local) this.localWork += 1;
    if (this.pinger === null) {
      this.pinger = setInterval(() => {
        this.send(KIND.ping).catch(() => {});
      }, this.timings.pingMs);
    }
    let stopped = false;
    return () => {
      if (stopped) return;
      stopped = true;
      this.busyDepth -= 1;
      if (local) {
        this.localWork -= 1;
        // The phone gets a full idle time from the end of this side's work.
        if (this.localWork === 0 && !isFinal(this.current)) this.armIdle();
      }
      if (this.busyDepth === 0 && this.pinger !== null) {
        clearInterval(this.pinger);
        this.pinger = null;
      }
    };
  }

  private armIdle(): void {
    if (this.idleTimer !== null) clearTimeout(this.idleTimer);
    this.idleTimer = setTimeout(() => {
      this.idleTimer = null;
      if (isFinal(this.current)) return;
      if ((this.localWork > 0 && this.peerWaits === 0) || this.framesQueued > 0) {
        this.armIdle();
        return;
      }
      this.fail('closed', false);
    }, this.timings.idleMs);
  }

  private timer(ms: number, task: () => void): void {
    const handle = setTimeout(() => {
      this.timers.delete(handle);
      task();
    }, Math.max(0, ms));
    this.timers.add(handle);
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

  private alive(): void {
    if (isFinal(this.current) || !isUnlocked() || getLockEpoch() !== this.epoch) throw new VaultLockedError();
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
    if (this.stage === 'ended') return;
    this.stage = 'ended';
    for (const handle of this.timers) clearTimeout(handle);
    this.timers.clear();
    if (this.idleTimer !== null) clearTimeout(this.idleTimer);
    this.idleTimer = null;
    if (this.pinger !== null) clearInterval(this.pinger);
    this.pinger = null;
    if (this.handshakeTimer !== null) clearTimeout(this.handshakeTimer);
    this.handshakeTimer = null;
    this.wipeDoor();
    // Without a peer the listener closes the link; with one, the transport does, after the last sends.
    if (!this.transport) this.listener?.close();
    // A body half joined is not kept: it may be tens of mebibytes.
    this.joining = null;
    this.expected = [];
    for (const request of this.unclaimed.splice(0)) this.abandon(request);
    for (const request of [...this.inFlight]) request.end(false);
    const wake = this.wakeSender;
    this.wakeSender = null;
    wake?.();
    this.awaited?.reject(new DirectSyncError('closed'));
    this.awaited = null;
    // Nothing is read after the end: the receiving key goes at once, not after the last sends.
    this.inbound?.close();
    await Promise.race([this.sends, new Promise((resolve) => setTimeout(resolve, 300))]);
    try {
      this.transport?.close();
    } catch {
      // Closing a link that is already gone.
    }
    this.handshake?.dispose();
    this.sendCipher?.dispose();
    wipe(this.handshakeHash);
    wipe(this.dataKey);
    this.dataKey = null;
    this.release?.();
    this.release = null;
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

function readJsonOrNull(body: Uint8Array): unknown {
  try {
    return JSON.parse(decoder.decode(body));
  } catch {
    return null;
  }
}

// A STATE or PUSH body: its records, each checked; a record of a newer version ends the session.
function readState(body: Uint8Array): { records: SyncRecord[]; dropped: number; envelope: string | null } {
  const value = readJson(body);
  if (!isObject(value) || !Array.isArray(value.records)) throw new DirectSyncError('failed');
  const records: SyncRecord[] = [];
  let dropped = 0;
  for (const raw of value.records) {
    try {
      records.push(validateRecord(raw));
    } catch (error) {
      if (error instanceof Error && error.message.includes('newer Bryndlemar')) throw new DirectSyncError('needs-update');
      dropped += 1;
    }
  }
  const envelope = value.envelope === undefined || value.envelope === null ? null : JSON.stringify(value.envelope);
  return { records, dropped, envelope };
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
