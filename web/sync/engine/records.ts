// The sync record: one item at one revision, as the devices of a vault exchange it. Records come
// from a folder or a peer this program does not control, so each is validated before anything
// reads it.

import { isRecordKind } from '../../core/repositories/enums';
import { isFileColumn, isSyncItemId, isSyncKind, parseSyncKey, SINGLETON_ID, SYNC_KIND_SPECS, type PortableRow, type SyncKind } from './kinds';
import { isRev } from './revisions';

export const SYNC_RECORD_VERSION = 1;

export interface BlobRef {
  /** SHA-256 of the stored file's bytes, 64 lower-case hexadecimal digits. */
  id: string;
  /** Length of the stored file's bytes. */
  size: number;
}

export interface SyncRecord {
  v: number;
  kind: SyncKind;
  itemId: string;
  rev: string;
  deleted: boolean;
  conflictOf: string | null;
  hash: string | null;
  row: PortableRow | null;
  blobs: Record<string, BlobRef>;
}

export class SyncRecordError extends Error {
  constructor(message: string) {
    super(message);
    this.name = 'SyncRecordError';
  }
}

const NEWER = 'Record needs a newer Bryndlemar';
const BLOB_ID = /^[0-9a-f]{64}$/;

function isPlainObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function own(value: Record<string, unknown>, key: string): unknown {
  return Object.prototype.hasOwnProperty.call(value, key) ? value[key] : undefined;
}

function fail(message: string): never {
  throw new SyncRecordError(message);
}

// The columns a record's row may carry, by kind: its columns but its files, which travel as blobs.
const ROW_COLUMNS = new Map<SyncKind, ReadonlySet<string>>(
  (Object.keys(SYNC_KIND_SPECS) as SyncKind[]).map((kind) => [kind, new Set(SYNC_KIND_SPECS[kind].columns.filter((column) => !isFileColumn(kind, column)))]),
);

function validateRow(kind: SyncKind, row: Record<string, unknown>): PortableRow {
  const allowed = ROW_COLUMNS.get(kind) as ReadonlySet<string>;
  const keys = Object.keys(row);
  for (const key of keys) if (!allowed.has(key)) fail('Unknown column');
  const copy: PortableRow = {};
  for (const key of keys) {
    const value = row[key];
    if (value !== null && typeof value !== 'string' && !(typeof value === 'number' && Number.isFinite(value))) fail('Bad value');
    copy[key] = value as string | number | null;
  }
  for (const column of SYNC_KIND_SPECS[kind].required) if (own(row, column) === undefined || row[column] === null) fail('Missing column');
  if (kind === 'records' && !isRecordKind(row.kind)) fail(NEWER);
  return copy;
}

function validateBlobs(kind: SyncKind, blobs: unknown): Record<string, BlobRef> {
  if (blobs === undefined || blobs === null) return {};
  if (!isPlainObject(blobs)) fail('Bad blobs');
  const out: Record<string, BlobRef> = {};
  for (const [column, entry] of Object.entries(blobs)) {
    if (!isFileColumn(kind, column)) fail('Unknown file column');
    if (!isPlainObject(entry)) fail('Bad blob');
    const { id, size } = entry;
    // A size that no file can have would leave the item waiting for a payload that never completes.
    if (typeof id !== 'string' || !BLOB_ID.test(id) || typeof size !== 'number' || !Number.isSafeInteger(size) || size < 0) fail('Bad blob');
    out[column] = { id, size };
  }
  return out;
}

/** The record in its normal form, or `SyncRecordError` naming the first check it fails. */
export function validateRecord(value: unknown): SyncRecord {
  if (!isPlainObject(value)) fail('Not a record');
  if (own(value, 'v') !== SYNC_RECORD_VERSION) fail(NEWER);
  const kind = own(value, 'kind');
  if (!isSyncKind(kind)) fail('Unknown kind');
  const itemId = own(value, 'itemId');
  if (!isSyncItemId(kind, itemId)) fail('Bad id');
  const rev = own(value, 'rev');
  if (!isRev(rev)) fail('Bad revision');
  const deleted = own(value, 'deleted');
  if (typeof deleted !== 'boolean') fail('Bad flag');
  const conflictOf = own(value, 'conflictOf') ?? null;
  if (conflictOf !== null) {
    const link = parseSyncKey(conflictOf);
    if (!link || link.kind !== kind || !isSyncItemId(kind, link.itemId)) fail('Bad link');
  }
  if (SYNC_KIND_SPECS[kind].singleton && itemId !== SINGLETON_ID && conflictOf === null) fail('Bad singleton');
  const hash = own(value, 'hash');
  const row = own(value, 'row');
  let content: { hash: string | null; row: PortableRow | null } = { hash: null, row: null };
  if (deleted) {
    if (hash !== null || row !== null) fail('Tombstone with content');
  } else {
    if (typeof hash !== 'string' || !isPlainObject(row)) fail('Missing content');
    content = { hash, row: validateRow(kind, row) };
  }
  const blobs = validateBlobs(kind, own(value, 'blobs'));
  return { v: SYNC_RECORD_VERSION, kind, itemId, rev, deleted, conflictOf: conflictOf as string | null, hash: content.hash, row: content.row, blobs };
}
