// The desktop's link to the phone: the host's raw local link (a TCP listener that lets peers in one
// at a time and carries bytes both ways), seen by the session as a listener and a transport per peer.
// Bytes count as taken, for the host's window, once the worker (or the page) has read them. The
// desktop never dials out.
import { Channel, invoke } from '../../core/host/ipc';
import { TransferError } from '../phoneLink';
import { fromBase64 } from './base64';
import { type Inbound, type InboundHandlers, type InboundLink, receiveInThread } from './linkReceiver';
import type { FromWorker, ToWorker } from './linkWorker';
import type { DirectLink, LinkListener, LinkTransport } from './protocol';

/** The host's LinkInfo. */
export interface LinkInfo {
  port: number;
  addresses: string[];
}

/** A message of the host's channel: accepted (with the peer's number), data (standard base64), dropped or closed. */
export interface LinkEvent {
  type: string;
  bytes?: string;
  peer?: number;
}

export interface LinkCommands {
  /** link_listen with a channel whose messages go to `onEvent`; a promise it gives says when the page took them. */
  listen(onEvent: (event: LinkEvent) => Promise<void> | void): Promise<LinkInfo>;
  /** link_send with the bytes as raw request bodies of at most LINK_SEND_PIECE bytes, one after another, for that peer. */
  send(bytes: Uint8Array, peer: number): Promise<void>;
  /** link_refuse: the peer failed its handshake; the link takes the next one. */
  refuse(peer: number): Promise<void>;
  /** link_close; with a peer, only while the link is still that peer's (a newer link is left alone). */
  close(peer?: number): Promise<void>;
}

/**
 * The most one link_send carries. The host holds a send's bytes until the peer takes them, and
 * refuses more than its window (8 MiB) of them; larger sends go in pieces, each once the host has
 * written the one before, so the page waits for room instead of the host holding it all.
 */
export const LINK_SEND_PIECE = 1024 * 1024;

export const HOST_LINK_COMMANDS: LinkCommands = {
  async listen(onEvent) {
    const channel = new Channel<LinkEvent>(onEvent);
    try {
      return await invoke<LinkInfo>('link_listen', { onEvent: channel });
    } catch (error) {
      channel.close();
      throw error;
    }
  },
  async send(bytes, peer) {
    let offset = 0;
    do {
      const piece = bytes.subarray(offset, offset + LINK_SEND_PIECE);
      await invoke('link_send', piece, { headers: { 'bd-peer': String(peer) } });
      offset += piece.length;
    } while (offset < bytes.length);
  },
  async refuse(peer) {
    await invoke('link_refuse', { peer });
  },
  async close(peer) {
    await invoke('link_close', peer === undefined ? undefined : { peer });
  },
};

/** The link's worker script, served by the app beside the page. */
export const LINK_WORKER_URL = '/linkworker/linkWorker.mjs';

/** What the bridge needs of a worker, so tests can stand in for one. */
export interface LinkWorker {
  onmessage: ((event: { data: FromWorker }) => void) | null;
  onerror: ((event: unknown) => void) | null;
  postMessage(message: ToWorker, transfer?: Transferable[]): void;
  terminate(): void;
}

/** The link's own worker, or null where the platform has none (the page then receives itself). */
export function startLinkWorker(): LinkWorker | null {
  if (typeof Worker === 'undefined') return null;
  return new Worker(LINK_WORKER_URL, { type: 'module' }) as unknown as LinkWorker;
}

// How long a closing worker gets to wipe its key before it is stopped anyway.
const WORKER_CLOSE_MS = 1000;

function hostText(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  return 'failed';
}

// Where a peer's bytes go: the worker or the handlers. A promise from onText settles once they are taken.
interface PeerSink {
  onText: (text: string) => Promise<void> | void;
  onClose: () => void;
}

export function desktopLink(commands: LinkCommands = HOST_LINK_COMMANDS, worker: () => LinkWorker | null = startLinkWorker): DirectLink {
  return {
    connect: () => Promise.reject(new TransferError('failed')),
    async listen(): Promise<LinkListener> {
      let closedHere = false;
      let ended = false;
      // Peers that came before anyone asked, and askers waiting for a peer.
      const arrived: LinkTransport[] = [];
      const askers: { resolve: (transport: LinkTransport) => void; reject: (error: unknown) => void }[] = [];
      let current: { text: (text: string) => Promise<void> | void; end: () => void } | null = null;

      // A session closes its peer's link once its last sends are answered, which may be after the
      // user started another: naming the peer leaves the newer link alone.
      const closeLink = (peer?: number) => {
        if (closedHere) return;
        closedHere = true;
        commands.close(peer).catch(() => {});
      };

      // One peer: its bytes until the host drops it or the link closes, or until this side lets it go.
      const admit = (peer: number) => {
        let sink: PeerSink | null = null;
        const early: string[] = [];
        let gone = false;
        let refused = false;
        const attach = (next: PeerSink) => {
          sink = next;
          for (const text of early.splice(0)) void next.onText(text);
          if (gone) next.onClose();
        };
        const entry = {
          text: (text: string) => {
            if (sink) return sink.onText(text);
            early.push(text);
          },
          end: () => {
            if (gone) return;
            gone = true;
            sink?.onClose();
          },
        };
        const transport: LinkTransport = {
          send(bytes) {
            if (closedHere || refused) return Promise.reject(new TransferError('closed'));
            return commands.send(bytes, peer).catch((error: unknown) => {
              throw new Error(hostText(error));
            });
          },
          setHandlers(next) {
            attach({ onText: (text) => next.onData(fromBase64(text)), onClose: next.onClose });
          },
          receive(next) {
            const started = worker();
            if (!started) return receiveInThread((handlers) => transport.setHandlers(handlers), next);
            return receiveInWorker(started, next, attach);
          },
          refuse() {
            if (refused) return;
            refused = true;
            // What the peer still sends before the host lets it go is not read.
            if (current === entry) current = null;
            commands.refuse(peer).catch(() => {});
          },
          close: () => closeLink(peer),
        };
        current = entry;
        const asker = askers.shift();
        if (asker) asker.resolve(transport);
        else arrived.push(transport);
      };

      const onEvent = (event: LinkEvent): Promise<void> | void => {
        if (event.type === 'accepted') {
          admit(typeof event.peer === 'number' ? event.peer : 0);
          return;
        }
        if (event.type === 'data' && typeof event.bytes === 'string') return current?.text(event.bytes);
        current?.end();
        current = null;
        if (event.type === 'dropped') return;
        // Closed, or anything else: no peer comes any more.
        ended = true;
        for (const asker of askers.splice(0)) asker.reject(new TransferError('closed'));
      };

      let info: LinkInfo;
      try {
        info = await commands.listen(onEvent);
      } catch (error) {
        throw error === 'no-wifi' ? new TransferError('no-wifi') : new TransferError('failed', hostText(error));
      }
      return {
        port: info.port,
        addresses: info.addresses,
        nextPeer() {
          const waiting = arrived.shift();
          if (waiting) return Promise.resolve(waiting);
          if (ended || closedHere) return Promise.reject(new TransferError('closed'));
          return new Promise((resolve, reject) => askers.push({ resolve, reject }));
        },
        close: () => closeLink(),
      };
    },
  };
}

// The worker decodes, frames and opens; the page gets the messages in the link's order, and the
// link's end only after every message before it.
function receiveInWorker(worker: LinkWorker, handlers: InboundHandlers, attach: (sink: PeerSink) => void): InboundLink {
  let closed = false;
  let stopTimer: ReturnType<typeof setTimeout> | null = null;
  // Each text posted settles when the worker has read it: the host counts it as taken then.
  const takes: (() => void)[] = [];
  const stop = () => {
    if (stopTimer !== null) clearTimeout(stopTimer);
    stopTimer = null;
    worker.onmessage = null;
    worker.onerror = null;
    worker.terminate();
    for (const taken of takes.splice(0)) taken();
  };
  worker.onmessage = (event) => {
    const message = event.data;
    if (message.t === 'closed') {
      stop();
      return;
    }
    if (message.t === 'in' && message.read) takes.shift()?.();
    if (closed) return;
    if (message.t === 'in') {
      if (message.items.length > 0) handlers.onInbound(message.items);
    } else if (message.t === 'end') handlers.onClose();
  };
  // A worker that cannot run leaves the link unreadable.
  worker.onerror = () => {
    if (!closed) handlers.onInbound([{ kind: 'bad' } satisfies Inbound]);
    for (const taken of takes.splice(0)) taken();
  };
  attach({
    onText: (text) => {
      if (worker.onmessage === null) return;
      worker.postMessage({ t: 'data', text });
      return new Promise<void>((resolve) => takes.push(resolve));
    },
    onClose: () => worker.postMessage({ t: 'end' }),
  });
  return {
    next: () => worker.postMessage({ t: 'next' }),
    open: (key, n) => {
      // The worker gets its own copy of the key; the page's copy is the caller's to wipe.
      const copy = new Uint8Array(key);
      worker.postMessage({ t: 'open', key: copy, n }, [copy.buffer]);
    },
    close: () => {
      if (closed) return;
      closed = true;
      worker.postMessage({ t: 'close' });
      stopTimer = setTimeout(stop, WORKER_CLOSE_MS);
    },
    unread: () => takes.length > 0,
  };
}
