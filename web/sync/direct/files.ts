// The file flow of a direct-sync session: the files a merge fetches, asked for ahead of it and
// taken chunk by chunk with acknowledgements, and the files this side offered, served in turn.
import type { BlobStore } from '../engine/pass';
import type { BlobRef } from '../engine/records';
import { isObject, readJson, readJsonOrNull, type SessionContext } from './context';
import { ACK_EVERY_BYTES, BLOB_ID, DirectSyncError, FILE_CHUNK_BYTES, KIND, MORE, WINDOW_BYTES, type BlobSink } from './protocol';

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

export class FileStage {
  /** Files the merges took whole. */
  taken = 0;
  // Files asked for whose last chunk has not come, in the order asked: a chunk is the first one's.
  private readonly inFlight: FileRequest[] = [];
  // Files asked for that the merge has not fetched yet, in the order asked.
  private readonly unclaimed: FileRequest[] = [];
  // Blobs the merge said it will fetch, not asked for yet.
  private expected: BlobRef[] = [];
  // Blob id to stored path of the files this side offered in its last state.
  private readonly offered = new Map<string, string>();
  private serving: Promise<void> = Promise.resolve();
  private sentBytes = 0;
  private acknowledgedBytes = 0;
  private wakeSender: (() => void) | null = null;

  constructor(private readonly session: SessionContext) {}

  // The file store of a merge. One way it describes nothing and copies nothing; both ways it offers
  // its stored files by blob id and size. Either way it fetches each file a record names over the link.
  store(): BlobStore {
    const deps = this.session.deps;
    const own = deps.oneWay ? undefined : deps.ownFiles;
    return {
      describe: async (_kind, _column, stored) => {
        if (!own || typeof stored !== 'string') return null;
        const size = await own.size(stored);
        if (size === null) return null;
        const id = await deps.hashFile(stored);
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

  /** A new state is described: the files offered before are no longer. */
  offerAnew(): void {
    this.offered.clear();
  }

  private async fetchFile(blob: BlobRef): Promise<unknown | null> {
    if (!BLOB_ID.test(blob.id)) return null;
    this.session.alive();
    const request = this.claim(blob);
    if (!request) return null;
    const success = await this.session.keepalive.waitOnPeer(request.ended);
    const sink = request.sink;
    if (!success) {
      await sink.discard();
      this.session.alive();
      return null;
    }
    const value = await sink.finish();
    if (value === null || value === undefined) return null;
    this.taken += 1;
    this.session.progress();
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
      if (!this.session.holds()) return;
      const next = this.expected[0] as BlobRef;
      const coming = this.inFlight.reduce((sum, request) => sum + request.blob.size - request.received, 0);
      if (this.inFlight.length > 0 && coming + next.size > WINDOW_BYTES) return;
      this.expected.shift();
      this.ask(next);
    }
  }

  // Sends FILE_REQUEST; the file's chunks come after those of every file asked before it.
  private ask(blob: BlobRef): FileRequest | null {
    const deps = this.session.deps;
    const sink = deps.oneWay ? deps.oneWay.receiveFile(blob) : deps.ownFiles?.receive(blob);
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
    this.session.send(KIND.fileRequest, JSON.stringify({ id: blob.id })).catch(() => request.end(false));
    return request;
  }

  // A file the merge will not fetch. One still coming is discarded once its last chunk is read.
  private abandon(request: FileRequest): void {
    request.abandoned = true;
    if (request.finished) request.discarded = request.sink.discard().catch(() => {});
  }

  // After the merge: files asked ahead that it never fetched are read to their end and discarded,
  // so that nothing of them is left staged or still arriving when the counts go back.
  async dropUnfetched(): Promise<void> {
    this.expected = [];
    const dropped = this.unclaimed.splice(0);
    for (const request of dropped) this.abandon(request);
    if (dropped.length === 0) return;
    await this.session.keepalive.waitOnPeer(Promise.all(dropped.map((request) => request.ended)));
    await Promise.all(dropped.map((request) => request.discarded));
    this.session.alive();
  }

  async receiveChunk(body: Uint8Array): Promise<void> {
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
      this.session.send(KIND.fileAck, JSON.stringify({ n: request.received })).catch(() => {});
    }
    if (last) request.end(request.received === request.blob.size);
  }

  /** FILE_MISSING: the file asked for first and still coming will not come. */
  receiveMissing(): void {
    const request = this.inFlight[0];
    if (!request) throw new DirectSyncError('failed');
    request.end(false);
  }

  // Requests are served one after the other; a file this side did not offer is missing (the
  // one-way side offers none).
  answerRequest(body: Uint8Array): void {
    const value = readJson(body);
    if (!isObject(value) || typeof value.id !== 'string' || !BLOB_ID.test(value.id)) throw new DirectSyncError('failed');
    const path = this.session.deps.oneWay ? undefined : this.offered.get(value.id);
    this.serving = this.serving.then(() => this.serveFile(path)).catch((error: unknown) => this.session.failWith(error));
  }

  private async serveFile(path: string | undefined): Promise<void> {
    const session = this.session;
    if (session.over()) return;
    const own = session.deps.ownFiles;
    const size = path !== undefined && own ? await own.size(path) : null;
    if (path === undefined || !own || size === null) {
      await session.send(KIND.fileMissing).catch(() => {});
      return;
    }
    await session.keepalive.busy(false, async () => {
      this.sentBytes = 0;
      this.acknowledgedBytes = 0;
      let at = 0;
      do {
        if (session.over()) return;
        const data = await own.read(path, at, Math.min(FILE_CHUNK_BYTES, size - at));
        // A file that shrank while served cannot reach its announced size.
        if (data.length === 0 && at < size) throw new DirectSyncError('failed');
        at += data.length;
        const chunk = new Uint8Array(1 + data.length);
        chunk[0] = at < size ? MORE : 0;
        chunk.set(data, 1);
        await session.send(KIND.fileChunk, chunk);
        this.sentBytes += data.length;
        while (this.sentBytes - this.acknowledgedBytes > WINDOW_BYTES && !session.over()) {
          await new Promise<void>((resolve) => (this.wakeSender = resolve));
        }
      } while (at < size);
    });
  }

  takeAck(body: Uint8Array): void {
    const value = readJsonOrNull(body);
    const n = isObject(value) ? value.n : null;
    if (typeof n !== 'number' || n <= this.acknowledgedBytes) return;
    this.acknowledgedBytes = n;
    this.wake();
  }

  /** The session ended: nothing more is asked, what is coming ends unfinished, the sender stops waiting. */
  end(): void {
    this.expected = [];
    for (const request of this.unclaimed.splice(0)) this.abandon(request);
    for (const request of [...this.inFlight]) request.end(false);
    this.wake();
  }

  private wake(): void {
    const wake = this.wakeSender;
    this.wakeSender = null;
    wake?.();
  }
}
