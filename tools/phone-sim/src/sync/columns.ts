// The phone's synced tables: their columns in table order and what each column is, as the phone's
// schema has them. Kept here apart from the desktop's copy, so that the two are checked against
// each other by the folders this simulator writes.

export type Kind = 'credentials' | 'notes' | 'documents' | 'messages' | 'records' | 'emergency_cards' | 'executor_letters';

export interface Table {
  columns: string[];
  /** Sealed with the data key: 'text' form or 'record' form (a JSON object's text). */
  sealed: Record<string, 'text' | 'record'>;
  files: string[];
  derived: string[];
  label: string | null;
  singleton: boolean;
}

export const TABLES: Record<Kind, Table> = {
  credentials: {
    columns: ['id', 'vault_id', 'label', 'category', 'encrypted_data', 'dedupe_key', 'created_at', 'updated_at'],
    sealed: { encrypted_data: 'record' },
    files: [],
    derived: ['dedupe_key'],
    label: 'label',
    singleton: false,
  },
  notes: {
    columns: ['id', 'vault_id', 'title', 'encrypted_body', 'category', 'created_at', 'updated_at'],
    sealed: { encrypted_body: 'text' },
    files: [],
    derived: [],
    label: 'title',
    singleton: false,
  },
  documents: {
    columns: ['id', 'vault_id', 'label', 'category', 'file_name', 'file_type', 'file_size', 'encrypted_file_path', 'notes_encrypted', 'expires_on_encrypted', 'created_at', 'updated_at'],
    sealed: { notes_encrypted: 'text', expires_on_encrypted: 'text' },
    files: ['encrypted_file_path'],
    derived: [],
    label: 'label',
    singleton: false,
  },
  messages: {
    columns: [
      'id', 'vault_id', 'label', 'recipient', 'category', 'media_type', 'file_name', 'file_type', 'file_size', 'duration', 'encrypted_file_path',
      'thumbnail_encrypted_path', 'notes_encrypted', 'open_on_encrypted', 'transcript_encrypted', 'created_at', 'updated_at',
    ],
    sealed: { notes_encrypted: 'text', open_on_encrypted: 'text', transcript_encrypted: 'record' },
    files: ['encrypted_file_path', 'thumbnail_encrypted_path'],
    derived: [],
    label: 'label',
    singleton: false,
  },
  records: {
    columns: ['id', 'vault_id', 'kind', 'label', 'category', 'encrypted_data', 'created_at', 'updated_at'],
    sealed: { encrypted_data: 'record' },
    files: [],
    derived: [],
    label: 'label',
    singleton: false,
  },
  emergency_cards: {
    columns: ['id', 'vault_id', 'encrypted_data', 'created_at', 'updated_at'],
    sealed: { encrypted_data: 'record' },
    files: [],
    derived: [],
    label: null,
    singleton: true,
  },
  executor_letters: {
    columns: ['id', 'vault_id', 'encrypted_data', 'created_at', 'updated_at'],
    sealed: { encrypted_data: 'record' },
    files: [],
    derived: [],
    label: null,
    singleton: true,
  },
};
