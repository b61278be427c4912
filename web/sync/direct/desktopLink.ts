// The desktop's link to the phone: the host's raw local link (a TCP listener that accepts one peer
// and carries bytes both ways), seen by the session as a listener and a transport. The desktop
// never dials out.
import { toByteArray } from '../../core/crypto';
import { Channel, invoke } from '../../core/host/ipc';
import { TransferError } from '../phoneLink';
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

// The platform's own decoder where it has one: every byte from the phone comes through here.
const nativeFromBase64 = (Uint8Array as unknown as { fromBase64?: (text: string) => Uint8Array }).fromBase64;
const fromBase64 = (text: string): Uint8Array => (nativeFromBase64 ? nativeFromBase64.call(Uint8Array, text) : toByteArray(text));

function hostText(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  return 'failed';
}

export function desktopLink(commands: LinkCommands = HOST_LINK_COMMANDS): DirectLink {
  return {
    connect: () => Promise.reject(new TransferError('failed')),
    async listen(): Promise<LinkListener> {
      let handlers: { onData: (bytes: Uint8Array) => void; onClose: () => void } | null = null;
      const early: Uint8Array[] = [];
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
          handlers = next;
          for (const bytes of early.splice(0)) next.onData(bytes);
          if (closedEarly) next.onClose();
        },
        close: closeLink,
      };

      const onEvent = (event: LinkEvent) => {
        if (event.type === 'accepted') {
          accepted = true;
          resolveAccept(transport);
          return;
        }
        if (event.type === 'data' && typeof event.bytes === 'string') {
          const bytes = fromBase64(event.bytes);
          if (handlers) handlers.onData(bytes);
          else early.push(bytes);
          return;
        }
        rejectAccept(new TransferError('closed'));
        if (handlers) handlers.onClose();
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
