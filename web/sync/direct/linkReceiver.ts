// The receiving half of a phone link: frames cut from the link's bytes and, once the handshake has
// given this side its receiving key, opened in order. It runs on the page's thread or inside the
// link's own worker, so it depends on nothing but the framing and the cipher.
import { chacha20poly1305 } from '@noble/ciphers/chacha.js';

import { FrameReader } from '../phoneLink/framing';
import { nonce } from '../phoneLink/nonce';

/** What the receiver hands on: a handshake frame as it came, an opened message, or a broken link. */
export type Inbound = { kind: 'frame'; body: Uint8Array } | { kind: 'message'; body: Uint8Array } | { kind: 'bad' };

const KEY_BYTES = 32;
const TAG_BYTES = 16;

export class LinkReceiver {
  private readonly reader = new FrameReader();
  // Frames cut but not yet handed on.
  private held: Uint8Array[] = [];
  private key: Uint8Array | null = null;
  private n = 0;
  // A handshake frame was handed on: the next frame may need the key that frame gives.
  private waiting = false;
  private broken = false;
  private closed = false;

  /** The link's next bytes; what they complete that can be handed on now. */
  push(bytes: Uint8Array): Inbound[] {
    if (this.closed || this.broken) return [];
    for (const body of this.reader.push(bytes)) this.held.push(body);
    return this.drain();
  }

  /** The handshake goes on: the next frame is handed on as it came. */
  next(): Inbound[] {
    this.waiting = false;
    return this.drain();
  }

  /** The handshake is done: every later frame is a message under this key, counting from `n`. */
  open(key: Uint8Array, n: number): Inbound[] {
    if (this.closed) return [];
    if (key.length !== KEY_BYTES) throw new Error('Bad key length');
    this.key = new Uint8Array(key);
    this.n = n;
    this.waiting = false;
    return this.drain();
  }

  /** Wipes the key; nothing more is handed on. */
  close(): void {
    this.closed = true;
    this.key?.fill(0);
    this.key = null;
    this.held = [];
  }

  private drain(): Inbound[] {
    const out: Inbound[] = [];
    while (this.held.length > 0 && !this.waiting && !this.broken && !this.closed) {
      const body = this.held.shift() as Uint8Array;
      if (!this.key) {
        // A copy: the frame may be a view of a larger read.
        out.push({ kind: 'frame', body: body.slice() });
        this.waiting = true;
        continue;
      }
      const plain = this.openMessage(body);
      if (plain === null) {
        this.broken = true;
        this.held = [];
        out.push({ kind: 'bad' });
        break;
      }
      out.push({ kind: 'message', body: plain });
    }
    return out;
  }

  private openMessage(body: Uint8Array): Uint8Array | null {
    if (body.length < TAG_BYTES) return null;
    try {
      const plain = chacha20poly1305(this.key as Uint8Array, nonce(this.n)).decrypt(body);
      this.n += 1;
      return plain;
    } catch {
      return null;
    }
  }
}

/** What a session receives through. */
export interface InboundHandlers {
  onInbound(items: Inbound[]): void;
  onClose(): void;
}

/** The receiving half as the session steers it; `close` wipes the key. */
export interface InboundLink {
  next(): void;
  open(key: Uint8Array, n: number): void;
  close(): void;
  /** Whether bytes of the link have arrived that are still being read. */
  unread(): boolean;
}

/** The receiver on the page's own thread, over a transport's bytes. */
export function receiveInThread(
  setHandlers: (handlers: { onData: (bytes: Uint8Array) => void; onClose: () => void }) => void,
  handlers: InboundHandlers,
): InboundLink {
  const receiver = new LinkReceiver();
  const hand = (items: Inbound[]) => {
    if (items.length > 0) handlers.onInbound(items);
  };
  setHandlers({ onData: (bytes) => hand(receiver.push(bytes)), onClose: () => handlers.onClose() });
  return {
    next: () => hand(receiver.next()),
    open: (key, n) => hand(receiver.open(key, n)),
    close: () => receiver.close(),
    // Bytes are read as they arrive.
    unread: () => false,
  };
}
