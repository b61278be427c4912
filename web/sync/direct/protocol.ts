// The direct sync's wire: its constants, message kinds, the prologue and the proof that binds a
// session to one vault's data key, and the shapes both sides exchange.
import { computeHmac, fromByteArray, utf8Bytes } from '../../core/crypto';
import { DIRECT_SYNC_PROLOGUE_LABEL, DIRECT_SYNC_PROOF_LABEL } from '../../core/protocol/labels';
import type { SyncEnvelope } from '../engine/envelope';
import type { BlobRef } from '../engine/records';
import type { TransferError } from '../phoneLink';
import type { InboundHandlers, InboundLink } from './linkReceiver';

export const SYNC_CODE_PREFIX = 'bryndlemar-sync:';
export const DIRECT_PROTOCOL = 1;
export const CONNECT_TIMEOUT_MS = 10_000;
export const HANDSHAKE_TIMEOUT_MS = 10_000;
export const IDLE_TIMEOUT_MS = 30_000;
export const PING_MS = 10_000;
export const MAX_STATE_BYTES = 67_108_864;
export const FILE_CHUNK_BYTES = 49_152;
export const ACK_EVERY_BYTES = 1_048_576;
export const WINDOW_BYTES = 4_194_304;
/** Connections that may fail the handshake before the showing side gives its code up. */
export const MAX_FAILED_PEERS = 20;
/** Longest device name either side sends or shows. */
export const MAX_NAME_LENGTH = 60;

export const KIND = {
  hello: 1,
  info: 2,
  stateRequest: 3,
  state: 4,
  push: 5,
  pushResult: 6,
  fileRequest: 7,
  fileChunk: 8,
  fileMissing: 9,
  fileAck: 10,
  done: 11,
  fail: 12,
  ping: 13,
} as const;
export type MessageKind = (typeof KIND)[keyof typeof KIND];

/** Flag byte of a big body's piece or a file chunk: more follow. Any other value ends it. */
export const MORE = 1;
export const LAST = 0;

export type DirectSyncRole = 'shows' | 'scans';

export type DirectSyncReason =
  | 'locked'
  | 'no-wifi'
  | 'expired'
  | 'closed'
  | 'handshake'
  | 'version'
  | 'other-vault'
  | 'same-device'
  | 'needs-update'
  | 'peer-needs-update'
  | 'failed'
  | 'cancelled'
  | 'attempts'
  | 'not-a-code'
  | 'unreachable'
  | 'permission';

export interface DirectSyncOutcome {
  peerName: string;
  /** Changes taken into the vault, leaving out records whose content was already the same. */
  applied: number;
  conflictCopies: number;
  /** Records that could not be completed this time, refused records included. */
  waiting: number;
  /** The peer's newer key envelope, only when the master password changed there. */
  passwordChanged?: SyncEnvelope;
}

export type DirectSyncState =
  | { phase: 'starting' }
  | { phase: 'waiting'; code: string; expiresAt: number }
  | { phase: 'connecting' }
  | { phase: 'syncing'; files: number; peerName?: string }
  | { phase: 'done'; outcome: DirectSyncOutcome }
  | { phase: 'failed'; reason: DirectSyncReason };

/** Raised inside a session to end it with its reason. */
export class DirectSyncError extends Error {
  readonly reason: DirectSyncReason;

  constructor(reason: DirectSyncReason) {
    super(reason);
    this.name = 'DirectSyncError';
    this.reason = reason;
  }
}

/** The connection once a peer is there: bytes out, bytes and the end in. */
export interface LinkTransport {
  send(bytes: Uint8Array): Promise<void>;
  setHandlers(handlers: { onData: (bytes: Uint8Array) => void; onClose: () => void }): void;
  /** Receiving through a reader of the transport's own (the desktop's worker) instead of setHandlers. */
  receive?(handlers: InboundHandlers): InboundLink;
  /** Lets a peer go whose handshake failed, before anything was sent to it; the listener takes the next. */
  refuse?(): void;
  close(): void;
}

/** A listening link: where it listens, and its peers one at a time. */
export interface LinkListener {
  port: number;
  addresses: string[];
  /** The next peer to connect; the one before it was refused or went away. Rejects once the link is closed. */
  nextPeer(): Promise<LinkTransport>;
  close(): void;
}

export interface DirectLink {
  listen(): Promise<LinkListener>;
  connect(address: string, port: number, timeLeftMs: number): Promise<LinkTransport>;
}

/** One incoming file: its bytes in order, then the value for the file column, or nothing. */
export interface BlobSink {
  /** The sink may keep the bytes: nothing changes them afterwards. */
  write(bytes: Uint8Array): Promise<void>;
  finish(): Promise<unknown | null>;
  discard(): Promise<void>;
}

export interface OneWayDeps {
  /** Runs a piece of work inside this side's write window and gives its result. */
  writes<T>(work: () => Promise<T>): Promise<T>;
  receiveFile(blob: BlobRef): BlobSink;
}

/** The file store of a side that syncs both ways, by stored path. */
export interface OwnFiles {
  /** Length of a stored file, or null when there is none. */
  size(path: string): Promise<number | null>;
  /** Up to `length` bytes of a stored file from `offset`. */
  read(path: string, offset: number, length: number): Promise<Uint8Array>;
  receive(blob: BlobRef): BlobSink;
  /** The stored path of a copy of a file, for a conflict copy. */
  duplicate(path: string): Promise<string>;
}

/** How long the session waits; only tests shorten them. */
export interface DirectSyncTimings {
  handshakeMs: number;
  idleMs: number;
  pingMs: number;
  connectMs: number;
}

export const DIRECT_SYNC_TIMINGS: DirectSyncTimings = {
  handshakeMs: HANDSHAKE_TIMEOUT_MS,
  idleMs: IDLE_TIMEOUT_MS,
  pingMs: PING_MS,
  connectMs: CONNECT_TIMEOUT_MS,
};

export interface DirectSyncDeps {
  link: DirectLink;
  vaultId: string;
  deviceName: string;
  now: () => number;
  /** Takes an auto-lock hold; gives the function that releases it. */
  hold: () => () => void;
  /** The blob id of a stored file of this side; used when describing its own files. */
  hashFile: (path: string) => Promise<string>;
  /** Awaited before each piece of database work. */
  enter?: () => Promise<void>;
  /** Present when this side only receives. */
  oneWay?: OneWayDeps;
  /** The stored files of a side that syncs both ways: what it offers, serves and receives. */
  ownFiles?: OwnFiles;
  timings?: Partial<DirectSyncTimings>;
}

/** The link's failure as the session reads it. */
export type LinkError = TransferError;

const encoder = new TextEncoder();

/** The Noise prologue of a session: the label, then the code exactly as shown or scanned. */
export function syncPrologue(code: string): Uint8Array {
  return encoder.encode(DIRECT_SYNC_PROLOGUE_LABEL + code);
}

/** What one side shows of holding the vault's data key, bound to this session's handshake. */
export async function linkProof(linkKey: Uint8Array, role: DirectSyncRole, vaultId: string, handshakeHash: Uint8Array): Promise<string> {
  const text = utf8Bytes(`${DIRECT_SYNC_PROOF_LABEL}${role}|${vaultId}|`);
  const input = new Uint8Array(text.length + handshakeHash.length);
  input.set(text);
  input.set(handshakeHash, text.length);
  return fromByteArray(await computeHmac('SHA-256', linkKey, input));
}

/** Compares two texts in time that depends only on their lengths, not on where they first differ. */
export function sameProof(received: unknown, expected: string): boolean {
  if (typeof received !== 'string' || received.length !== expected.length) return false;
  let difference = 0;
  for (let i = 0; i < expected.length; i++) difference |= received.charCodeAt(i) ^ expected.charCodeAt(i);
  return difference === 0;
}

/** A message's plaintext: its kind, then its body. */
export function message(kind: MessageKind, body: Uint8Array | string = new Uint8Array(0)): Uint8Array {
  const bytes = typeof body === 'string' ? encoder.encode(body) : body;
  const out = new Uint8Array(1 + bytes.length);
  out[0] = kind;
  out.set(bytes, 1);
  return out;
}

/** A big body cut into pieces of at most FILE_CHUNK_BYTES, each behind its flag; an empty one is one piece. */
export function bigBodyPieces(text: string): Uint8Array[] {
  const bytes = encoder.encode(text);
  const pieces: Uint8Array[] = [];
  let at = 0;
  do {
    const end = Math.min(at + FILE_CHUNK_BYTES, bytes.length);
    const piece = new Uint8Array(1 + end - at);
    piece[0] = end < bytes.length ? MORE : LAST;
    piece.set(bytes.subarray(at, end), 1);
    pieces.push(piece);
    at = end;
  } while (at < bytes.length);
  return pieces;
}

/** The failure a peer's FAIL reason becomes on this side. */
export function peerFailure(reason: unknown): DirectSyncReason {
  if (reason === 'needs-update') return 'peer-needs-update';
  if (reason === 'other-vault' || reason === 'locked' || reason === 'same-device' || reason === 'version') return reason;
  return 'failed';
}

const DEVICE_ID = /^[0-9a-f]{32}$/;
const SYNC_ID = /^[A-Za-z0-9_-]{8,64}$/;
export const BLOB_ID = /^[0-9a-f]{64}$/;

export interface PeerInfo {
  deviceId: string;
  name: string;
  syncId: string | null;
}

/** A peer's INFO, or null when any field is wrong; a null sync id only where `nullSyncId` allows it. */
export function readInfo(value: unknown, nullSyncId: boolean): PeerInfo | null {
  if (typeof value !== 'object' || value === null || Array.isArray(value)) return null;
  const { deviceId, name, syncId } = value as Record<string, unknown>;
  if (typeof deviceId !== 'string' || !DEVICE_ID.test(deviceId) || typeof name !== 'string') return null;
  if (syncId === null ? !nullSyncId : typeof syncId !== 'string' || !SYNC_ID.test(syncId)) return null;
  return { deviceId, name: name.slice(0, MAX_NAME_LENGTH), syncId: syncId as string | null };
}
