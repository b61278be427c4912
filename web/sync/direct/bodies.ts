// The big bodies of a direct-sync session: STATE and PUSH, joined from their pieces and merged, and
// the exchange the scanning side leads with them.
import { buildEnvelope, checkEnvelope, parseEnvelope, verifyEnvelope, type SyncEnvelope } from '../engine/envelope';
import { checkKnownRecords, currentRecords, type PassReads, type SyncPassResult, syncVault } from '../engine/pass';
import { validateRecord, type SyncRecord } from '../engine/records';
import { getSyncVault, recordDirectDevice, turnOnSync } from '../engine/store';
import { isObject, readJson, readJsonText, type SessionContext } from './context';
import type { FileStage } from './files';
import { bigBodyPieces, DirectSyncError, FILE_CHUNK_BYTES, KIND, MAX_STATE_BYTES, MORE, type PeerInfo } from './protocol';

interface Joining {
  kind: number;
  // Each piece is checked as UTF-8 and appended to one buffer as it comes, so that the body's end
  // leaves little to do at once: joining the pieces and checking tens of mebibytes in one go would
  // hold the page's thread, and its pings, for seconds on a busy machine.
  check: TextDecoder;
  bytes: Uint8Array;
  size: number;
  /** Ends the pinging that runs while the body comes in. */
  idle: () => void;
}

const NOTHING_MERGED: SyncPassResult = { publish: [], applied: 0, conflictCopies: 0, waiting: 0, failedPeers: [], restamped: 0, sameContent: 0 };

export class BodyStage {
  private joining: Joining | null = null;
  // The scanning side's wait for the showing side's STATE or PUSH_RESULT, and what came unawaited.
  private awaited: { kind: number; resolve: (body: Uint8Array) => void; reject: (error: unknown) => void } | null = null;
  private readonly keptAside: { kind: number; body: Uint8Array }[] = [];
  // The showing side's pinging from its STATE until the phone's PUSH has come whole.
  private awaitingPush: (() => void) | null = null;

  constructor(
    private readonly session: SessionContext,
    private readonly files: FileStage,
  ) {}

  // The exchange as the scanning side leads it: the peer's state in, this side's state out, the
  // peer's state once more when the push changed anything there, then DONE.
  async lead(): Promise<void> {
    const session = this.session;
    const peer = session.peer as PeerInfo;
    await session.send(KIND.stateRequest);
    await this.mergeState(await this.awaitMessage(KIND.state));
    await session.keepalive.busy(true, async () => {
      const text = await this.ownState();
      for (const piece of bigBodyPieces(text)) await session.send(KIND.push, piece);
    });
    const result = readJson(await this.awaitMessage(KIND.pushResult));
    if (!isObject(result)) throw new DirectSyncError('failed');
    if (Number(result.applied) > 0 || Number(result.restamped) > 0) {
      await session.send(KIND.stateRequest);
      await this.mergeState(await this.awaitMessage(KIND.state));
    }
    await session.deps.enter?.();
    session.alive();
    await recordDirectDevice(session.deps.vaultId, peer.deviceId, peer.name, new Date(session.deps.now()).toISOString());
    await session.send(KIND.done);
    session.finish();
  }

  // This side's records, each file described by blob id and size, and its key envelope.
  private async ownState(): Promise<string> {
    const session = this.session;
    await session.deps.enter?.();
    session.alive();
    this.files.offerAnew();
    const records = await currentRecords(session.deps.vaultId, session.dataKey(), this.files.store());
    let envelope: SyncEnvelope | null = null;
    try {
      envelope = await buildEnvelope(session.deps.vaultId, session.dataKey());
    } catch {
      // A vault without key material sends its records alone.
    }
    return JSON.stringify(envelope ? { envelope, records } : { records });
  }

  /** A whole STATE or PUSH_RESULT for the scanning side: to its wait, or kept until it waits. */
  deliver(kind: number, body: Uint8Array): void {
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
    if (this.session.over()) return Promise.reject(new DirectSyncError('closed'));
    return new Promise((resolve, reject) => {
      this.awaited = { kind, resolve, reject };
    });
  }

  async answerStateRequest(): Promise<void> {
    const session = this.session;
    await session.keepalive.busy(false, async () => {
      if (!session.deps.oneWay) throw new DirectSyncError('failed');
      // One way: an empty state, and no files offered.
      for (const piece of bigBodyPieces(JSON.stringify({ records: [] }))) await session.send(KIND.state, piece);
    });
    // The phone's PUSH comes next. However long this side takes to read its first piece, the phone
    // hears from it meanwhile.
    if (!session.over() && !this.awaitingPush && !this.joining) this.awaitingPush = session.keepalive.startBusy(false);
  }

  // A big body takes a while to come in whole and to be read: this side pings from its first piece
  // (the PUSH that follows its STATE, from the STATE on), and the merge that reads it takes over the
  // pinging before the join lets go.
  joinPiece(kind: number, body: Uint8Array): void {
    const session = this.session;
    if (this.joining && this.joining.kind !== kind) throw new DirectSyncError('failed');
    let joining = this.joining;
    if (!joining) {
      const awaiting = kind === KIND.push ? this.awaitingPush : null;
      if (awaiting) this.awaitingPush = null;
      joining = this.joining = {
        kind,
        check: new TextDecoder('utf-8', { fatal: true }),
        bytes: new Uint8Array(FILE_CHUNK_BYTES),
        size: 0,
        idle: awaiting ?? session.keepalive.startBusy(false),
      };
    }
    const data = body.subarray(1);
    const size = joining.size + data.length;
    if (size > MAX_STATE_BYTES) throw new DirectSyncError('failed');
    const last = body[0] !== MORE;
    try {
      joining.check.decode(data, { stream: !last });
    } catch {
      throw new DirectSyncError('failed');
    }
    if (size > joining.bytes.length) {
      const grown = new Uint8Array(Math.min(MAX_STATE_BYTES, Math.max(size, 2 * joining.bytes.length)));
      grown.set(joining.bytes.subarray(0, joining.size));
      joining.bytes = grown;
    }
    joining.bytes.set(data, joining.size);
    joining.size = size;
    if (!last) return;
    this.joining = null;
    try {
      const whole = joining.bytes.subarray(0, size);
      // Only the showing side takes a PUSH; a STATE is what the scanning side asked for.
      if (kind === KIND.push && session.role === 'shows') session.beside(() => this.mergePush(whole));
      else if (kind === KIND.state && session.role === 'scans') this.deliver(kind, whole);
    } finally {
      joining.idle();
    }
  }

  private async mergePush(body: Uint8Array): Promise<void> {
    const session = this.session;
    const deps = session.deps;
    const oneWay = deps.oneWay;
    if (!oneWay || session.stage !== 'ready' || !session.peer) throw new DirectSyncError('failed');
    const peer = session.peer;
    await session.keepalive.busy(true, async () => {
      const { records, dropped } = await this.readBody(body);
      const known = await this.knownPush(peer.deviceId, records);
      const result: SyncPassResult = known?.settled ? NOTHING_MERGED : await oneWay.writes(async () => {
        if (session.agreedSyncId !== null) {
          const row = await getSyncVault(deps.vaultId);
          if (!row?.enabled) await turnOnSync(deps.vaultId, session.agreedSyncId, deps.now());
        }
        session.alive();
        const merged = await syncVault(deps.vaultId, [{ peerId: peer.deviceId, records }], {
          nowMs: deps.now(),
          dek: session.dataKey(),
          blobs: this.files.store(),
          guard: () => session.alive(),
          oneWay: true,
          reads: known?.reads,
        });
        await this.files.dropUnfetched();
        return merged;
      });
      if (result.failedPeers.length > 0) throw new DirectSyncError('failed');
      session.agreedSyncId = null;
      this.count(result, dropped);
      await session.send(KIND.pushResult, JSON.stringify({ applied: result.applied, restamped: result.restamped }));
    });
  }

  // A push of nothing but what this copy holds already writes nothing: no import session rewrites
  // the copy's file for it. What the check read serves the merge that follows. Sync still to be
  // switched on is a write: no check.
  private async knownPush(peerId: string, records: SyncRecord[]): Promise<{ settled: boolean; reads: PassReads } | null> {
    const session = this.session;
    if (session.agreedSyncId !== null) return null;
    const known = await checkKnownRecords(session.deps.vaultId, [{ peerId, records }], session.deps.now());
    session.alive();
    return known;
  }

  // The scanning side merges the state it asked for into its own vault, both ways.
  private async mergeState(body: Uint8Array): Promise<void> {
    const session = this.session;
    const deps = session.deps;
    const peer = session.peer as PeerInfo;
    await session.keepalive.busy(true, async () => {
      const { records, dropped } = await this.readBody(body);
      const result = await syncVault(deps.vaultId, [{ peerId: peer.deviceId, records }], {
        nowMs: deps.now(),
        dek: session.dataKey(),
        blobs: this.files.store(),
        guard: () => session.alive(),
      });
      await this.files.dropUnfetched();
      if (result.failedPeers.length > 0) throw new DirectSyncError('failed');
      this.count(result, dropped);
    });
  }

  // A merge's body read inside the session's work, its key envelope noted before the records merge.
  private async readBody(body: Uint8Array): Promise<{ records: SyncRecord[]; dropped: number }> {
    // Reading a body of tens of mebibytes holds the page's thread for seconds on a busy machine, and
    // no ping leaves meanwhile: the phone hears from this side just before.
    this.session.keepalive.pingNow();
    await new Promise((resolve) => setTimeout(resolve, 0));
    const { records, dropped, envelope } = readState(body);
    await this.session.deps.enter?.();
    if (envelope) await this.notePasswordChange(envelope);
    this.session.alive();
    return { records, dropped };
  }

  private count(result: SyncPassResult, dropped: number): void {
    const outcome = this.session.outcome;
    outcome.applied += result.applied - result.sameContent;
    outcome.conflictCopies += result.conflictCopies;
    outcome.waiting = result.waiting + dropped;
  }

  private async notePasswordChange(text: string): Promise<void> {
    const session = this.session;
    const vaultId = session.deps.vaultId;
    let envelope: SyncEnvelope;
    try {
      envelope = parseEnvelope(text);
    } catch {
      return;
    }
    if (envelope.vaultId !== vaultId || !(await verifyEnvelope(envelope, session.dataKey()))) return;
    try {
      if ((await checkEnvelope(vaultId, envelope)).status === 'password_changed') session.outcome.passwordChanged = envelope;
    } catch {
      // An envelope of another sync id or one that does not verify changes nothing here.
    }
  }

  /** The session ended: a body half joined is not kept (it may be tens of mebibytes); no wait goes on. */
  end(): void {
    this.joining = null;
    this.awaitingPush?.();
    this.awaitingPush = null;
    this.awaited?.reject(new DirectSyncError('closed'));
    this.awaited = null;
  }
}

// A body's pieces were checked as UTF-8 as they came: its text comes by the decoder's quick path.
const checkedText = new TextDecoder('utf-8');

// A STATE or PUSH body: its records, each checked; a record of a newer version ends the session.
function readState(body: Uint8Array): { records: SyncRecord[]; dropped: number; envelope: string | null } {
  const value = readJsonText(checkedText.decode(body));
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
