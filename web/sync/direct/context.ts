// What the stages of a direct-sync session share: where the exchange stands, the phone it is with,
// and the session's sending, checks and ending. The session makes one; each stage takes it.
import type { Keepalive } from './keepalive';
import {
  DirectSyncError,
  type DirectSyncDeps,
  type DirectSyncOutcome,
  type DirectSyncReason,
  type DirectSyncRole,
  type DirectSyncState,
  type PeerInfo,
} from './protocol';

export type Stage = 'handshake' | 'hello' | 'info' | 'ready' | 'ended';

export interface SessionContext {
  readonly role: DirectSyncRole;
  readonly deps: DirectSyncDeps;
  readonly keepalive: Keepalive;
  /** What the phone brought, as the session ends with it. */
  readonly outcome: DirectSyncOutcome;
  stage: Stage;
  /** The phone's INFO, once it came. */
  peer: PeerInfo | null;
  /** The sync id this side agreed on but switches on only with the first write (one way). */
  agreedSyncId: string | null;
  /** The vault's data key, held from the start to the end. */
  dataKey(): Uint8Array;
  state(): DirectSyncState;
  /** Whether the session is done or failed. */
  over(): boolean;
  /** Whether the session goes on with the vault unlocked as it was at the start. */
  holds(): boolean;
  /** Throws VaultLockedError where the session does not hold. */
  alive(): void;
  /** Seals and sends one message after those sent before it. */
  send(kind: number, body?: Uint8Array | string): Promise<void>;
  setState(next: DirectSyncState): void;
  /** Shows the files taken so far and the phone's name. */
  progress(): void;
  /** Runs work beside the frame chain; an error from it ends the session. */
  beside(task: () => Promise<void>): void;
  failWith(error: unknown): void;
  fail(reason: DirectSyncReason, notice: boolean): void;
  /** Ends the session done, with its outcome. */
  finish(): void;
}

const decoder = new TextDecoder('utf-8', { fatal: true });

export function readJson(body: Uint8Array): unknown {
  try {
    return JSON.parse(decoder.decode(body));
  } catch {
    throw new DirectSyncError('failed');
  }
}

export function readJsonText(text: string): unknown {
  try {
    return JSON.parse(text);
  } catch {
    throw new DirectSyncError('failed');
  }
}

export function readJsonOrNull(body: Uint8Array): unknown {
  try {
    return JSON.parse(decoder.decode(body));
  } catch {
    return null;
  }
}

export function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}
