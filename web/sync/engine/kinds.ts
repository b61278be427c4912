// The synced kinds of item, their columns, and the sync key that names an item across devices.

export const SYNC_KINDS = ['credentials', 'notes', 'documents', 'messages', 'records', 'emergency_cards', 'executor_letters'] as const;
export type SyncKind = (typeof SYNC_KINDS)[number];

/** The item id of the one live row of a singleton kind. */
export const SINGLETON_ID = 'singleton';

export interface SyncKindSpec {
  /** Every column, in table order. */
  columns: readonly string[];
  /** Columns sealed with the data key; content hashes use their plain text. */
  encrypted: readonly string[];
  /** Columns holding a stored file, which never travels in a row. */
  files: readonly string[];
  /** Columns each device computes for itself. */
  derived: readonly string[];
  /** The column that names an item in lists, or null. */
  label: string | null;
  /** Columns that must be present and not null in a live record. */
  required: readonly string[];
  /** One row per vault. */
  singleton: boolean;
}

export const SYNC_KIND_SPECS: Readonly<Record<SyncKind, SyncKindSpec>> = {
  credentials: {
    columns: ['id', 'vault_id', 'label', 'category', 'encrypted_data', 'dedupe_key', 'created_at', 'updated_at'],
    encrypted: ['encrypted_data'],
    files: [],
    derived: ['dedupe_key'],
    label: 'label',
    required: ['label', 'category', 'encrypted_data', 'created_at', 'updated_at'],
    singleton: false,
  },
  notes: {
    columns: ['id', 'vault_id', 'title', 'encrypted_body', 'category', 'created_at', 'updated_at'],
    encrypted: ['encrypted_body'],
    files: [],
    derived: [],
    label: 'title',
    required: ['title', 'encrypted_body', 'created_at', 'updated_at'],
    singleton: false,
  },
  documents: {
    columns: [
      'id', 'vault_id', 'label', 'category', 'file_name', 'file_type', 'file_size', 'encrypted_file_path',
      'notes_encrypted', 'expires_on_encrypted', 'created_at', 'updated_at',
    ],
    encrypted: ['notes_encrypted', 'expires_on_encrypted'],
    files: ['encrypted_file_path'],
    derived: [],
    label: 'label',
    required: ['label', 'category', 'file_name', 'file_type', 'file_size', 'created_at', 'updated_at'],
    singleton: false,
  },
  messages: {
    columns: [
      'id', 'vault_id', 'label', 'recipient', 'category', 'media_type', 'file_name', 'file_type', 'file_size', 'duration',
      'encrypted_file_path', 'thumbnail_encrypted_path', 'notes_encrypted', 'open_on_encrypted', 'transcript_encrypted',
      'created_at', 'updated_at',
    ],
    encrypted: ['notes_encrypted', 'open_on_encrypted', 'transcript_encrypted'],
    files: ['encrypted_file_path', 'thumbnail_encrypted_path'],
    derived: [],
    label: 'label',
    required: ['label', 'category', 'media_type', 'file_name', 'file_type', 'file_size', 'created_at', 'updated_at'],
    singleton: false,
  },
  records: {
    columns: ['id', 'vault_id', 'kind', 'label', 'category', 'encrypted_data', 'created_at', 'updated_at'],
    encrypted: ['encrypted_data'],
    files: [],
    derived: [],
    label: 'label',
    required: ['kind', 'label', 'encrypted_data', 'created_at', 'updated_at'],
    singleton: false,
  },
  emergency_cards: {
    columns: ['id', 'vault_id', 'encrypted_data', 'created_at', 'updated_at'],
    encrypted: ['encrypted_data'],
    files: [],
    derived: [],
    label: null,
    required: ['encrypted_data', 'created_at', 'updated_at'],
    singleton: true,
  },
  executor_letters: {
    columns: ['id', 'vault_id', 'encrypted_data', 'created_at', 'updated_at'],
    encrypted: ['encrypted_data'],
    files: [],
    derived: [],
    label: null,
    required: ['encrypted_data', 'created_at', 'updated_at'],
    singleton: true,
  },
};

const UUID = /^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$/;

export function isSyncKind(value: unknown): value is SyncKind {
  return typeof value === 'string' && (SYNC_KINDS as readonly string[]).includes(value);
}

/** A UUID, or for a singleton kind also "singleton" (its conflict copies have UUIDs of their own). */
export function isSyncItemId(kind: SyncKind, value: unknown): value is string {
  if (typeof value !== 'string') return false;
  return UUID.test(value) || (SYNC_KIND_SPECS[kind].singleton && value === SINGLETON_ID);
}

export function syncKey(kind: SyncKind, itemId: string): string {
  return `${kind}/${itemId}`;
}

export function parseSyncKey(text: unknown): { kind: SyncKind; itemId: string } | null {
  if (typeof text !== 'string') return null;
  const cut = text.indexOf('/');
  if (cut <= 0) return null;
  const kind = text.slice(0, cut);
  const itemId = text.slice(cut + 1);
  if (!isSyncKind(kind) || itemId === '') return null;
  return { kind, itemId };
}

export function isFileColumn(kind: SyncKind, column: string): boolean {
  return SYNC_KIND_SPECS[kind].files.includes(column);
}

export type PortableValue = string | number | null;
export type PortableRow = Record<string, PortableValue>;

/** The row as it travels: every non-file column whose value is defined, stored values as they are. */
export function portableRow(kind: SyncKind, row: Readonly<Record<string, unknown>>): PortableRow {
  const spec = SYNC_KIND_SPECS[kind];
  const out: PortableRow = {};
  for (const column of spec.columns) {
    if (spec.files.includes(column)) continue;
    const value = row[column];
    if (value !== undefined) out[column] = value as PortableValue;
  }
  return out;
}
