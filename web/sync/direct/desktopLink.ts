// The desktop's link to the phone: the host's raw local link (a TCP listener that accepts one peer
// and carries bytes both ways), seen by the session as a listener and a transport. The desktop
// never dials out.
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

/** A message of the host's channel: accepted, data (standard base64) or closed. */
export interface LinkEvent {
  type: string;
  bytes?: string;
}

export interface LinkCommands {
  /** link_listen with a channel whose messages go to `onEvent`. */
  listen(onEvent: (event: LinkEvent) => void): Promise<LinkInfo>;
  /** link_send with the bytes as the raw request body. */
  send(bytes: Uint8Array): Promise<void>;
  /** link_close. */
  close(): Promise<void>;
}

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
  async send(bytes) {
    await invoke('link_send', bytes);
  },
  async close() {
    await invoke('link_close');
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

export function desktopLink(commands: LinkCommands = HOST_LINK_COMMANDS, worker: () => LinkWorker | null = startLinkWorker): DirectLink {
  return {
    connect: () => Promise.reject(new TransferError('failed')),
    async listen(): Promise<LinkListener> {
      // The base64 text of each read, or its bytes, goes to whoever receives: the worker or the handlers.
      let sink: { onText: (text: string) => void; onClose: () => void } | null = null;
      const early: string[] = [];
      let closedEarly = false;
      let accepted = false;
      let closedHere = false;
      let resolveAccept!: (transport: LinkTransport) => void;
      let rejectAccept!: (error: unknown) => void;
      const accept = new Promise<LinkTransport>((resolve, reject) => {
        resolveAccept = resolve;
        rejectAccept = reject;
      });
      // A session that never waits for a peer must not leave a rejection unhandled.
      accept.catch(() => {});

      const closeLink = () => {
        if (closedHere) return;
        closedHere = true;
        commands.close().catch(() => {});
      };
      const transport: LinkTransport = {
        send(bytes) {
          if (closedHere) return Promise.reject(new TransferError('closed'));
          return commands.send(bytes).catch((error: unknown) => {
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
        close: closeLink,
      };
      const attach = (next: { onText: (text: string) => void; onClose: () => void }) => {
        sink = next;
        for (const text of early.splice(0)) next.onText(text);
        if (closedEarly) next.onClose();
      };

      const onEvent = (event: LinkEvent) => {
        if (event.type === 'accepted') {
          accepted = true;
          resolveAccept(transport);
          return;
        }
        if (event.type === 'data' && typeof event.bytes === 'string') {
          if (sink) sink.onText(event.bytes);
          else early.push(event.bytes);
          return;
        }
        rejectAccept(new TransferError('closed'));
        if (sink) sink.onClose();
        else closedEarly = true;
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
        accept,
        close() {
          if (!accepted) closeLink();
        },
      };
    },
  };
}

// The worker decodes, frames and opens; the page gets the messages in the link's order, and the
// link's end only after every message before it.
function receiveInWorker(
  worker: LinkWorker,
  handlers: InboundHandlers,
  attach: (sink: { onText: (text: string) => void; onClose: () => void }) => void,
): InboundLink {
  let closed = false;
  let stopTimer: ReturnType<typeof setTimeout> | null = null;
  const stop = () => {
    if (stopTimer !== null) clearTimeout(stopTimer);
    stopTimer = null;
    worker.onmessage = null;
    worker.onerror = null;
    worker.terminate();
  };
  worker.onmessage = (event) => {
    const message = event.data;
    if (message.t === 'closed') {
      stop();
      return;
    }
    if (closed) return;
    if (message.t === 'in') handlers.onInbound(message.items);
    else if (message.t === 'end') handlers.onClose();
  };
  // A worker that cannot run leaves the link unreadable.
  worker.onerror = () => {
    if (!closed) handlers.onInbound([{ kind: 'bad' } satisfies Inbound]);
  };
  attach({ onText: (text) => worker.postMessage({ t: 'data', text }), onClose: () => worker.postMessage({ t: 'end' }) });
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
  };
}
