// The page's side of the host's command interface: commands, events and channels.
//
// JSON commands travel through the web view's script message handler; commands that carry raw
// bytes either way POST to the app's own origin under /__ipc/. Errors reject with the value the
// host sent: a {code, message} object, a bare code text or a plain text.

import { EncodedArgs } from './encodedArgs';

export { EncodedArgs } from './encodedArgs';

type MessageHandler = { postMessage(message: unknown): Promise<unknown> };

declare global {
  interface Window {
    webkit?: { messageHandlers?: Record<string, MessageHandler | undefined> };
    __BRYNDLEMAR_IPC__?: HostDelivery;
  }
}

interface HostDelivery {
  event(name: string, payload: string): void;
  /** Settles once the message's handler is done with it: the host counts what the page has yet to take. */
  channel(id: number, index: number, message: string): Promise<void> | void;
}

export type InvokeArgs = Record<string, unknown> | ArrayBuffer | ArrayBufferView | EncodedArgs;

export interface InvokeOptions {
  headers?: Record<string, string>;
  /**
   * JSON arguments go as a message whatever the command: messages reach the host in the order they
   * were sent, requests need not, so a caller that sends before the call before has answered
   * relies on it.
   */
  inOrder?: boolean;
  /**
   * JSON arguments up to the message limit go as a message whatever the command, for an answer the
   * caller knows to be small: a page that reads many small files costs itself far less in messages
   * than in requests.
   */
  asMessage?: boolean;
}

export interface HostEvent<T> {
  event: string;
  id: number;
  payload: T;
}

export type UnlistenFn = () => void;

// A failure of the bridge itself, not an answer of a command.
export class IpcTransportError extends Error {
  readonly code = 'ipc';
  constructor(message: string, options?: { cause?: unknown }) {
    super(message, options);
    this.name = 'IpcTransportError';
  }
}

const HANDLER_NAME = 'bryndlemar';
const BYTE_PATH = '/__ipc/';
// Commands whose answer is raw bytes rather than JSON.
const RAW_REPLY_COMMANDS = new Set(['import_read', 'sync_folder_read_bytes']);
// Commands whose JSON answer can be large (every row of a table, a sync journal, a folder of many
// entries). A message reply is carried as a script value, built on the host's main thread and taken
// in whole on the page's, which costs about ten times what the same answer costs as a response body;
// a small answer is quicker as a message, so only these take the byte path.
// Answers up to this length are parsed at once, as the paced parser parses them too.
const PARSED_AT_ONCE = 256 * 1024;
const LARGE_REPLY_COMMANDS = new Set(['db_all', 'sync_folder_read', 'sync_folder_list']);
// Commands whose JSON arguments can be large (a sync pass's writes): a request body reaches the host
// more steadily than a message of the same size.
const LARGE_ARGUMENT_COMMANDS = new Set(['db_run_batch']);
/**
 * The longest argument text, in UTF-16 code units, that the host takes as a message; it refuses a
 * longer one unread. Longer arguments of any command go as a request body.
 */
export const MESSAGE_ARGUMENTS_LIMIT = 16 << 20;

function isBytes(value: unknown): value is ArrayBuffer | ArrayBufferView {
  return value instanceof ArrayBuffer || ArrayBuffer.isView(value);
}

function jsonText(args: Record<string, unknown> | EncodedArgs | undefined): string {
  return args instanceof EncodedArgs ? args.text : JSON.stringify(args ?? {});
}

// Posts at once, so that messages reach the host in the order of the calls.
async function invokeJson<T>(cmd: string, text: string): Promise<T> {
  const handler = typeof window === 'undefined' ? undefined : window.webkit?.messageHandlers?.[HANDLER_NAME];
  if (!handler) throw new IpcTransportError('The desktop host is not available.');
  let reply: unknown;
  try {
    reply = await handler.postMessage({ cmd, args: text });
  } catch (error) {
    throw new IpcTransportError(`The call ${cmd} did not reach the desktop host.`, { cause: error });
  }
  const envelope = reply as { ok?: unknown; err?: unknown } | null;
  if (envelope && typeof envelope === 'object' && 'err' in envelope) throw envelope.err;
  if (envelope && typeof envelope === 'object' && 'ok' in envelope) return envelope.ok as T;
  throw new IpcTransportError(`The desktop host sent an unreadable answer to ${cmd}.`);
}

// `args` as JSON text, or bytes.
async function invokeBytes<T>(cmd: string, args: string | ArrayBuffer | ArrayBufferView, options: InvokeOptions | undefined): Promise<T> {
  const headers: Record<string, string> = { ...(options?.headers ?? {}) };
  let body: BodyInit;
  if (isBytes(args)) {
    headers['content-type'] = 'application/octet-stream';
    body = (args instanceof ArrayBuffer ? args : new Uint8Array(args.buffer, args.byteOffset, args.byteLength)) as BodyInit;
  } else {
    headers['content-type'] = 'application/json';
    body = args;
  }
  let response: Response;
  try {
    response = await fetch(BYTE_PATH + encodeURIComponent(cmd), { method: 'POST', headers, body });
  } catch (error) {
    throw new IpcTransportError(`The call ${cmd} did not reach the desktop host.`, { cause: error });
  }
  const type = response.headers.get('content-type') ?? '';
  if (response.ok && type.startsWith('application/octet-stream')) return (await response.arrayBuffer()) as T;
  let value: unknown;
  try {
    // Every row of a large table is one answer: it is taken in paced pieces, with the parser loaded
    // for the first such answer, so that the first screen's script does not carry it.
    const text = await response.text();
    value = text.length <= PARSED_AT_ONCE ? JSON.parse(text) : await (await import('../pacedJson')).parseJsonPaced(text);
  } catch (error) {
    throw new IpcTransportError(`The desktop host sent an unreadable answer to ${cmd}.`, { cause: error });
  }
  if (!response.ok) throw value;
  return value as T;
}

// In-order calls whose arguments are too large for a message go as requests, which may overtake
// messages: such a call is sent once every in-order call before it has answered, and the in-order
// calls after it wait for its answer.
const inOrderPending = new Set<Promise<void>>();
let inOrderGate: Promise<void> | null = null;

function invokeInOrder<T>(cmd: string, text: string, options: InvokeOptions | undefined): Promise<T> {
  let call: Promise<T>;
  if (text.length > MESSAGE_ARGUMENTS_LIMIT) {
    const before = Promise.all(inOrderPending);
    call = before.then(() => invokeBytes<T>(cmd, text, options));
    const gate = call.then(
      () => {},
      () => {},
    );
    inOrderGate = gate;
    void gate.then(() => {
      if (inOrderGate === gate) inOrderGate = null;
    });
  } else if (inOrderGate) {
    call = inOrderGate.then(() => invokeJson<T>(cmd, text));
  } else {
    call = invokeJson<T>(cmd, text);
  }
  const settled = call.then(
    () => {},
    () => {},
  );
  inOrderPending.add(settled);
  void settled.then(() => inOrderPending.delete(settled));
  return call;
}

// Calls a host command. Byte buffers go as the raw request body; anything else as JSON text, so
// that JSON forms (toJSON) apply and non-finite numbers become null.
export function invoke<T = unknown>(cmd: string, args?: InvokeArgs, options?: InvokeOptions): Promise<T> {
  if (isBytes(args)) return invokeBytes<T>(cmd, args, options);
  let text: string;
  try {
    text = jsonText(args as Record<string, unknown> | EncodedArgs | undefined);
  } catch (error) {
    return Promise.reject(new IpcTransportError(`The call ${cmd} did not reach the desktop host.`, { cause: error }));
  }
  if (options?.inOrder && !RAW_REPLY_COMMANDS.has(cmd)) return invokeInOrder<T>(cmd, text, options);
  if (options?.asMessage && !RAW_REPLY_COMMANDS.has(cmd) && text.length <= MESSAGE_ARGUMENTS_LIMIT) return invokeJson<T>(cmd, text);
  if (RAW_REPLY_COMMANDS.has(cmd) || LARGE_REPLY_COMMANDS.has(cmd) || LARGE_ARGUMENT_COMMANDS.has(cmd) || text.length > MESSAGE_ARGUMENTS_LIMIT) {
    return invokeBytes<T>(cmd, text, options);
  }
  return invokeJson<T>(cmd, text);
}

// Events and channel messages from the host.

type AnyHandler = (event: HostEvent<unknown>) => void;
const listeners = new Map<string, Map<number, AnyHandler>>();
let nextId = 1;

/** A channel's handler; a promise it gives tells the host when the page has taken the message. */
export type ChannelHandler<T> = (message: T) => void | Promise<void>;

interface ChannelState {
  onmessage: ChannelHandler<unknown>;
  next: number;
  pending: Map<number, { message: unknown; taken: () => void }>;
}
const channels = new Map<number, ChannelState>();

function deliverTo(handler: () => void | Promise<void>): Promise<void> | void {
  try {
    const result = handler();
    if (result && typeof result.then === 'function') return result.catch((error: unknown) => console.error(error));
  } catch (error) {
    // A failing handler must not stop the others nor later messages.
    console.error(error);
  }
}

function installDelivery() {
  if (typeof window === 'undefined' || window.__BRYNDLEMAR_IPC__) return;
  const delivery: HostDelivery = {
    event(name, payloadText) {
      const handlers = listeners.get(name);
      if (!handlers) return;
      const payload: unknown = JSON.parse(payloadText);
      for (const [id, handler] of [...handlers]) deliverTo(() => handler({ event: name, id, payload }));
    },
    channel(id, index, messageText) {
      const channel = channels.get(id);
      if (!channel) return;
      let taken!: () => void;
      const settled = new Promise<void>((resolve) => (taken = resolve));
      channel.pending.set(index, { message: JSON.parse(messageText), taken });
      // Messages are handed on strictly in the host's order, whatever order they arrive in.
      while (channel.pending.has(channel.next)) {
        const { message, taken: done } = channel.pending.get(channel.next) as { message: unknown; taken: () => void };
        channel.pending.delete(channel.next);
        channel.next += 1;
        const result = deliverTo(() => channel.onmessage(message));
        if (result) result.then(done);
        else done();
      }
      return settled;
    },
  };
  Object.defineProperty(window, '__BRYNDLEMAR_IPC__', { value: delivery, writable: false, configurable: false });
}
installDelivery();

// Subscribes to a host event; resolves with the function that ends the subscription. The host
// sends every event to the page, so the handler takes events from the call on, not from the host's
// answer: a component that takes over from another (the router's tree after the first one) would
// otherwise miss what arrives while its subscription is on its way.
export async function listen<T>(event: string, handler: (event: HostEvent<T>) => void): Promise<UnlistenFn> {
  installDelivery();
  const id = nextId++;
  let handlers = listeners.get(event);
  if (!handlers) listeners.set(event, (handlers = new Map()));
  handlers.set(id, handler as AnyHandler);
  const stop = () => {
    const current = listeners.get(event);
    if (!current?.delete(id)) return false;
    if (current.size === 0) listeners.delete(event);
    return true;
  };
  try {
    await invoke('plugin:event|listen', { event, handler: id });
  } catch (error) {
    stop();
    throw error;
  }
  return () => {
    if (stop()) invoke('plugin:event|unlisten', { event, eventId: id }).catch(() => {});
  };
}

// A stream of messages from the host for one call, passed to the command as an argument.
export class Channel<T = unknown> {
  readonly id: number;

  constructor(onmessage?: ChannelHandler<T>) {
    installDelivery();
    this.id = nextId++;
    channels.set(this.id, {
      onmessage: (message) => this.onmessage(message as T),
      next: 0,
      pending: new Map(),
    });
    if (onmessage) this.onmessage = onmessage;
  }

  onmessage: ChannelHandler<T> = () => {};

  // Stops delivery; later messages from the host are dropped, and those waiting for an earlier one
  // count as taken.
  close() {
    const state = channels.get(this.id);
    channels.delete(this.id);
    for (const { taken } of state?.pending.values() ?? []) taken();
  }

  toJSON() {
    return `__CHANNEL__:${this.id}`;
  }
}

// The program's version, for the settings sheet.
export function getVersion(): Promise<string> {
  return invoke<string>('plugin:app|version');
}
