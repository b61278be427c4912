// The manifest both backup families carry: its checks (in a fixed order, so the first fault found
// decides the text), its item count and hash, and the stream source a version-4 manifest holds.

import { BackupError } from '../crypto/errors';
import { toByteArray, utf8Bytes } from '../crypto/encoding';
import { sha256Hex } from '../crypto/sha256';
import { isRecordKind } from '../repositories/enums';

export const BACKUP_MAGIC = 'BDVT';
export const BACKUP_VERSION = 1;
export const BACKUP_VERSION_WITH_RECORDS = 2;
export const BACKUP_VERSION_WITH_ESTATE = 3;
export const STREAM_BACKUP_VERSION = 4;
export const MAX_SUPPORTED_BACKUP_VERSION = 4;

const PURPOSES = ['personal', 'handoff', 'drill', 'transfer'];
// nonce ‖ sealed base64 text of a 32-byte key (44 characters) ‖ tag.
const WRAPPED_DEK_BYTES = 12 + 44 + 16;

/** A manifest entry as the file has it; only the checked fields are known to be of their type. */
export type ManifestEntry = { [key: string]: unknown };

export interface ManifestVault {
  [key: string]: unknown;
  id?: string;
  name: string;
  salt: string;
  wrapped_dek: string;
  verification_token: string;
}

/** A manifest whose checks have passed, with its defaults filled in. */
export interface BackupManifest {
  [key: string]: unknown;
  version: unknown;
  purpose?: string;
  drill?: { nonce: string };
  createdAt: string;
  vault: ManifestVault;
  credentials: ManifestEntry[];
  documents: ManifestEntry[];
  notes: ManifestEntry[];
  messages: ManifestEntry[];
  emergencyCard: ManifestEntry | null;
  executorLetter: ManifestEntry | null;
  coverageDismissed?: string[];
  records?: ManifestEntry[];
  files: { [key: string]: string };
}

/** What a version-4 manifest carries beside its keys: the open stream, released by dispose. */
export interface AttachedStream {
  readonly disposed: boolean;
  has(key: string): boolean;
  dispose(): void;
}

const streams = new WeakMap<object, AttachedStream>();

export function attachStream(manifest: BackupManifest, stream: AttachedStream): void {
  streams.set(manifest, stream);
}

export function streamOf(manifest: BackupManifest): AttachedStream | undefined {
  return streams.get(manifest);
}

/** Releases a version-4 manifest's stream (wipes its key); nothing for other manifests. */
export function disposeBackupManifest(manifest: BackupManifest | null | undefined): void {
  if (manifest) streams.get(manifest)?.dispose();
}

function isObject(value: unknown): value is { [key: string]: unknown } {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function has(object: object, key: string): boolean {
  return Object.prototype.hasOwnProperty.call(object, key);
}

function isText(value: unknown): value is string {
  return typeof value === 'string';
}

function isFilledText(value: unknown): value is string {
  return typeof value === 'string' && value !== '';
}

function structure(what: string): BackupError {
  return new BackupError(`Invalid backup data structure: ${what}`, 'corrupt');
}

const SECURITY = 'missing vault security data';

// The phone wraps a 32-byte data key; any other length could never unlock on this computer.
function wrapsFullKey(wrapped: string): boolean {
  try {
    return toByteArray(wrapped).length === WRAPPED_DEK_BYTES;
  } catch {
    return false;
  }
}

// Every row needs both times; a missing one would only surface as a database error mid-import.
function hasTimes(entry: { [key: string]: unknown }): boolean {
  return isText(entry.created_at) && isText(entry.updated_at);
}

/** An entity keeps its id when it has one; null or an empty text counts as none. */
export function presentId(entry: { [key: string]: unknown }): string | number | null {
  const id = entry.id;
  if (typeof id === 'string' && id !== '') return id;
  if (typeof id === 'number') return id;
  return null;
}

const ENTRY_FIELDS: [list: string, texts: string[], numbers: string[]][] = [
  ['credentials', ['label', 'category', 'encrypted_data'], []],
  ['notes', ['title', 'encrypted_body'], []],
  ['documents', ['id', 'label', 'category', 'file_name', 'file_type'], ['file_size']],
  ['messages', ['id', 'label', 'category', 'media_type', 'file_name', 'file_type'], ['file_size']],
];

function checkSingle(manifest: { [key: string]: unknown }, key: string, what: string): void {
  if (!has(manifest, key)) {
    manifest[key] = null;
    return;
  }
  const value = manifest[key];
  if (value === null) return;
  if (!isObject(value) || !isFilledText(value.encrypted_data) || !hasTimes(value)) throw structure(what);
}

function checkOptionalText(list: unknown[], key: string, what: string): void {
  for (const entry of list as { [key: string]: unknown }[]) {
    if (has(entry, key) && entry[key] !== null && !isText(entry[key])) throw structure(what);
  }
}

// Manifests that passed the checks. What fills anything in after them is the import's own: the id of
// the vault a backup without one replaces, taken from this computer's vaults.
const checked = new WeakSet<object>();

/** The manifest, checked unless this very object passed the checks before. */
export function checkedManifest(manifest: BackupManifest): BackupManifest {
  return checked.has(manifest) ? manifest : validateManifest(manifest);
}

/** Runs the manifest checks, fills in the defaults and returns the same object. */
export function validateManifest(value: unknown): BackupManifest {
  if (!isObject(value) || !value.version || !isObject(value.vault)) throw structure(SECURITY);
  const vault = value.vault;
  if (!['salt', 'wrapped_dek', 'verification_token', 'name'].every((key) => isFilledText(vault[key]))) throw structure(SECURITY);
  if (has(vault, 'id') && !isFilledText(vault.id)) throw structure(SECURITY);
  if (!wrapsFullKey(vault.wrapped_dek as string)) throw structure(SECURITY);
  if (!has(value, 'messages')) value.messages = [];
  if (has(value, 'purpose') && !PURPOSES.includes(value.purpose as string)) throw structure('unknown purpose');
  if (has(value, 'drill') && !(isObject(value.drill) && isFilledText(value.drill.nonce))) throw structure('malformed drill');
  for (const name of ['credentials', 'documents', 'notes', 'messages']) {
    if (!Array.isArray(value[name])) throw structure(`${name} is missing or not a list`);
  }
  // A file that is not a text would become a document that never opens.
  const files = value.files;
  if (!isObject(files) || !Object.values(files).every(isText)) throw structure('files is missing or malformed');
  checkSingle(value, 'emergencyCard', 'malformed emergency card');
  checkSingle(value, 'executorLetter', 'malformed executor letter');
  for (const [name, texts, numbers] of ENTRY_FIELDS) {
    for (const entry of value[name] as unknown[]) {
      const ok =
        isObject(entry) &&
        texts.every((key) => isText(entry[key])) &&
        numbers.every((key) => typeof entry[key] === 'number') &&
        hasTimes(entry);
      if (!ok) throw structure(`malformed entry in ${name}`);
    }
  }
  if (has(value, 'coverageDismissed') && !(Array.isArray(value.coverageDismissed) && value.coverageDismissed.every(isText))) {
    throw structure('malformed coverage choices');
  }
  if (has(value, 'records')) {
    if (!Array.isArray(value.records)) throw structure('records is not a list');
    for (const record of value.records as unknown[]) {
      const ok = isObject(record) && isRecordKind(record.kind) && isFilledText(record.label) && isFilledText(record.encrypted_data) && hasTimes(record);
      if (!ok) throw structure('malformed record');
    }
  }
  const payloadKeys = new Set<string>();
  const addKey = (key: string) => {
    if (payloadKeys.has(key)) throw structure('duplicate item id');
    payloadKeys.add(key);
  };
  for (const document of value.documents as { id: string }[]) addKey(document.id);
  for (const message of value.messages as { id: string }[]) {
    addKey(message.id);
    addKey(`${message.id}-thumb`);
  }
  // Two items of one kind with the same id would fail the insert as if another vault held them.
  for (const name of ['credentials', 'notes', 'records']) {
    const seen = new Set<string>();
    for (const entry of (value[name] ?? []) as { [key: string]: unknown }[]) {
      const id = presentId(entry);
      if (id === null) continue;
      if (seen.has(String(id))) throw structure('duplicate item id');
      seen.add(String(id));
    }
  }
  checkOptionalText(value.documents as unknown[], 'expires_on_encrypted', 'malformed document expiry date');
  checkOptionalText(value.messages as unknown[], 'open_on_encrypted', 'malformed message open-on date');
  checkOptionalText(value.messages as unknown[], 'transcript_encrypted', 'malformed message transcript');
  // The bookkeeping row records when the backup was made; it cannot be left empty.
  if (!isFilledText(value.createdAt)) throw structure('missing creation time');
  checked.add(value);
  return value as BackupManifest;
}

/** Credentials, documents, notes, messages and records; absent lists count 0. */
export function countBackupItems(manifest: BackupManifest): number {
  const length = (list: unknown) => (Array.isArray(list) ? list.length : 0);
  return (
    length(manifest.credentials) + length(manifest.documents) + length(manifest.notes) + length(manifest.messages) + length(manifest.records)
  );
}

/** `manifestHash` worked out on the page's thread, at once. */
export function manifestHashNow(manifest: BackupManifest): string {
  return sha256Hex(utf8Bytes(JSON.stringify(manifest)));
}

/** SHA-256 of the manifest's compact JSON text (its key order, defaults last), as 64 hex digits. */
export async function manifestHash(manifest: BackupManifest): Promise<string> {
  const digest = new Uint8Array(await globalThis.crypto.subtle.digest('SHA-256', utf8Bytes(JSON.stringify(manifest)) as Uint8Array<ArrayBuffer>));
  return Array.from(digest, (byte) => byte.toString(16).padStart(2, '0')).join('');
}
