// Vault material as the phone writes it, made with Node's own crypto so that a fault in the page's
// crypto cannot hide in a fixture made by the same code. Used by the core's tests and the screens'.
//
//   const vault = makeVault({ password: 'pw' });          // ids, salt, wrapped key, check token
//   const row = credentialRow(vault, { username: 'ann' }); // columns for an INSERT into credentials
//
// One PBKDF2 at 600,000 iterations costs a noticeable fraction of a second, so password keys are cached.

import { Buffer } from 'node:buffer';
import { createCipheriv, pbkdf2Sync, randomBytes, randomUUID } from 'node:crypto';

import { VAULT_CHECK_TEXT } from '../core/protocol/labels';

const ITERATIONS = 600_000;
const passwordKeys = new Map<string, Uint8Array>();

export function passwordKey(password: string, salt: Uint8Array): Uint8Array {
  const cacheKey = `${Buffer.from(salt).toString('base64')}:${password}`;
  let key = passwordKeys.get(cacheKey);
  if (!key) {
    key = new Uint8Array(pbkdf2Sync(Buffer.from(password, 'utf8'), salt, ITERATIONS, 32, 'sha256'));
    passwordKeys.set(cacheKey, key);
  }
  return key.slice();
}

/** nonce ‖ AES-256-GCM ciphertext ‖ tag, as bytes. */
export function sealBytes(key: Uint8Array, plaintext: Uint8Array, additionalData?: Uint8Array): Uint8Array {
  const nonce = randomBytes(12);
  const cipher = createCipheriv('aes-256-gcm', key, nonce);
  if (additionalData) cipher.setAAD(additionalData);
  const body = Buffer.concat([cipher.update(plaintext), cipher.final()]);
  return new Uint8Array(Buffer.concat([nonce, body, cipher.getAuthTag()]));
}

/** An encrypted column holding a text, as the phone stores it (standard base64). */
export function sealText(key: Uint8Array, text: string): string {
  return Buffer.from(sealBytes(key, Buffer.from(text, 'utf8'))).toString('base64');
}

/** An encrypted column holding a JSON object. */
export function sealRecord(key: Uint8Array, value: unknown): string {
  return sealText(key, JSON.stringify(value));
}

/** A stored file's text: the file's bytes as base64, sealed as text. */
export function sealFile(key: Uint8Array, bytes: Uint8Array): string {
  return sealText(key, Buffer.from(bytes).toString('base64'));
}

export interface VaultMaterial {
  id: string;
  name: string;
  password: string;
  dek: Uint8Array;
  salt: string;
  wrappedDek: string;
  verificationToken: string;
  createdAt: string;
  updatedAt: string;
}

export interface VaultOptions {
  id?: string;
  name?: string;
  password?: string;
  dek?: Uint8Array;
  salt?: Uint8Array;
  createdAt?: string;
  /** The text inside the verification token; the vault check text unless a test needs another. */
  checkText?: string;
  /** The text inside the wrapped key; the data key's base64 unless a test needs another. */
  wrappedText?: string;
}

export function makeVault(options: VaultOptions = {}): VaultMaterial {
  const password = options.password ?? 'correct horse battery staple';
  const dek = options.dek ?? new Uint8Array(randomBytes(32));
  const salt = options.salt ?? new Uint8Array(randomBytes(32));
  const wrappedText = options.wrappedText ?? Buffer.from(dek).toString('base64');
  const createdAt = options.createdAt ?? new Date().toISOString();
  return {
    id: options.id ?? randomUUID(),
    name: options.name ?? 'Family',
    password,
    dek,
    salt: Buffer.from(salt).toString('base64'),
    wrappedDek: Buffer.from(sealBytes(passwordKey(password, salt), Buffer.from(wrappedText, 'ascii'))).toString('base64'),
    verificationToken: sealText(dek, options.checkText ?? VAULT_CHECK_TEXT),
    createdAt,
    updatedAt: createdAt,
  };
}

export type Row = Record<string, string | number | null>;

export function vaultRow(vault: VaultMaterial): Row {
  return {
    id: vault.id,
    name: vault.name,
    created_at: vault.createdAt,
    updated_at: vault.updatedAt,
    salt: vault.salt,
    wrapped_dek: vault.wrappedDek,
    verification_token: vault.verificationToken,
    biometric_enabled: 0,
  };
}

function times(at?: string): { created_at: string; updated_at: string } {
  const when = at ?? new Date().toISOString();
  return { created_at: when, updated_at: when };
}

export function credentialRow(vault: VaultMaterial, fields: Record<string, unknown>, extra: Partial<Row> = {}): Row {
  return {
    id: randomUUID(),
    vault_id: vault.id,
    label: 'Login',
    category: 'other',
    encrypted_data: sealRecord(vault.dek, fields),
    ...times(),
    dedupe_key: null,
    ...extra,
  };
}

export function noteRow(vault: VaultMaterial, body: string, extra: Partial<Row> = {}): Row {
  return { id: randomUUID(), vault_id: vault.id, title: 'Note', encrypted_body: sealText(vault.dek, body), category: null, ...times(), ...extra };
}

export function documentRow(
  vault: VaultMaterial,
  file: Uint8Array,
  options: { notes?: string; expiresOn?: string } = {},
  extra: Partial<Row> = {},
): Row {
  return {
    id: randomUUID(),
    vault_id: vault.id,
    label: 'Passport',
    category: 'identity',
    file_name: 'passport.pdf',
    file_type: 'application/pdf',
    file_size: file.length,
    encrypted_file_path: sealFile(vault.dek, file),
    notes_encrypted: options.notes === undefined ? null : sealText(vault.dek, options.notes),
    expires_on_encrypted: options.expiresOn === undefined ? null : sealText(vault.dek, options.expiresOn),
    ...times(),
    ...extra,
  };
}

export function messageRow(
  vault: VaultMaterial,
  media: Uint8Array,
  options: { notes?: string; openOn?: string; thumbnail?: Uint8Array } = {},
  extra: Partial<Row> = {},
): Row {
  return {
    id: randomUUID(),
    vault_id: vault.id,
    label: 'For Sam',
    recipient: 'Sam',
    category: 'family',
    media_type: 'audio',
    file_name: 'hello.m4a',
    file_type: 'audio/mp4',
    file_size: media.length,
    duration: 42,
    encrypted_file_path: sealFile(vault.dek, media),
    thumbnail_encrypted_path: options.thumbnail ? sealFile(vault.dek, options.thumbnail) : null,
    notes_encrypted: options.notes === undefined ? null : sealText(vault.dek, options.notes),
    open_on_encrypted: options.openOn === undefined ? null : sealText(vault.dek, options.openOn),
    transcript_encrypted: null,
    ...times(),
    ...extra,
  };
}

export function recordRow(vault: VaultMaterial, kind: string, data: Record<string, unknown>, extra: Partial<Row> = {}): Row {
  return { id: randomUUID(), vault_id: vault.id, kind, label: kind, category: null, encrypted_data: sealRecord(vault.dek, data), ...times(), ...extra };
}

export function emergencyCardRow(vault: VaultMaterial, card: Record<string, unknown>, extra: Partial<Row> = {}): Row {
  return { id: randomUUID(), vault_id: vault.id, encrypted_data: sealRecord(vault.dek, card), ...times(), ...extra };
}

/** An INSERT statement and its parameters for a row of the named table. */
export function insertStatement(table: string, row: Row): { sql: string; params: (string | number | null)[] } {
  const columns = Object.keys(row);
  return {
    sql: `INSERT INTO ${table} (${columns.join(', ')}) VALUES (${columns.map(() => '?').join(', ')})`,
    params: columns.map((c) => row[c] ?? null),
  };
}
