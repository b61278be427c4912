// The desktop link's worker: the phone's bytes arrive here as the host's base64 text, are decoded,
// framed and opened beside the page's thread, and go back as messages whose buffers move, not copy.
// It holds the receiving key alone and wipes it when told the link is done.
import { fromBase64 } from './base64';
import { LinkReceiver, type Inbound } from './linkReceiver';

/** From the page: the link's bytes, the handshake's steps, the end of the link, and the close. */
export type ToWorker =
  | { t: 'data'; text: string }
  | { t: 'next' }
  | { t: 'open'; key: Uint8Array; n: number }
  | { t: 'end' }
  | { t: 'close' };

/** To the page: what the bytes gave (`read` when it answers one text of the link's), the link's end after them, and the close done. */
export type FromWorker = { t: 'in'; items: Inbound[]; read?: true } | { t: 'end' } | { t: 'closed' };

interface WorkerScope {
  onmessage: ((event: { data: ToWorker }) => void) | null;
  postMessage(message: FromWorker, transfer: ArrayBuffer[]): void;
}

/** Runs one message of the page's; what to post back, with the buffers that move with it. */
export function handle(receiver: LinkReceiver, message: ToWorker): { reply: FromWorker; transfer: ArrayBuffer[] } | null {
  let items: Inbound[];
  switch (message.t) {
    case 'data': {
      let bytes: Uint8Array;
      try {
        bytes = fromBase64(message.text);
      } catch {
        items = [{ kind: 'bad' }];
        receiver.close();
        break;
      }
      items = receiver.push(bytes);
      break;
    }
    case 'next':
      items = receiver.next();
      break;
    case 'open':
      items = receiver.open(message.key, message.n);
      message.key.fill(0);
      break;
    case 'end':
      return { reply: { t: 'end' }, transfer: [] };
    case 'close':
      receiver.close();
      return { reply: { t: 'closed' }, transfer: [] };
    default:
      return null;
  }
  // Every text is answered, items or not: the page tells the host when the link's bytes are taken.
  if (items.length === 0) return message.t === 'data' ? { reply: { t: 'in', items, read: true }, transfer: [] } : null;
  const transfer: ArrayBuffer[] = [];
  for (const item of items) {
    if (item.kind === 'bad') continue;
    let body = item.body;
    // Only a buffer the body fills alone can move; the receiver's bodies always do.
    if (body.byteOffset !== 0 || body.byteLength !== body.buffer.byteLength) body = body.slice();
    item.body = body;
    transfer.push(body.buffer as ArrayBuffer);
  }
  return { reply: message.t === 'data' ? { t: 'in', items, read: true } : { t: 'in', items }, transfer };
}

const scope = globalThis as unknown as WorkerScope;
if (typeof (globalThis as { WorkerGlobalScope?: unknown }).WorkerGlobalScope !== 'undefined') {
  const receiver = new LinkReceiver();
  scope.onmessage = (event) => {
    const answer = handle(receiver, event.data);
    if (answer) scope.postMessage(answer.reply, answer.transfer);
  };
}
