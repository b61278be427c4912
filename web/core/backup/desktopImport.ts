// Restoring a phone backup into the desktop copy. Opening decides what the backup means here
// (already imported, older than the copy, or ready to add or replace a vault); the import then runs
// in one import session of the host, so the live copy is either wholly replaced or not touched.

import { afterNextPaint } from '../afterPaint';
import { BackupError } from '../crypto/errors';
import { desktopImportCommands } from '../database/desktopDatabase';
import { getDatabase } from '../database/handle';
import { runMigrations } from '../database/migrations';
import { DesktopImportClashError, DesktopImportOlderError, DIFFERENT_VAULT_TEXT, messageOf, NOTHING_TO_IMPORT_TEXT, WRONG_COUNT_TEXT } from './errors';
import { startImport, type ImportVaultResult, type StartedImport } from './importVault';
import { countBackupItems, disposeBackupManifest, manifestHash, manifestHashNow, streamOf, type BackupManifest, type ManifestEntry } from './manifest';
import { restoreBackup } from './restore';
import type { StreamSource } from './stream';

export const SHRINK_RATIO = 0.8;
export const SHRINK_MIN_ITEMS = 10;
export const SHRINK_CONFIRM_WORD = 'IMPORT';
export const STALE_AFTER_DAYS = 7;

const DAY_MS = 86_400_000;
const ITEM_TABLES = ['credentials', 'documents', 'notes', 'messages', 'records'] as const;

/** A vault on this computer as the import shows it. */
export interface VaultRef {
  id: string;
  name: string;
}

export type ImportTarget = { kind: 'add' } | { kind: 'replace'; vault: VaultRef };

export type BackupCheck =
  | { status: 'up-to-date'; vault: VaultRef }
  | { status: 'older'; vault: VaultRef; desktopBackupCreatedAt: string }
  | { status: 'ready'; target: ImportTarget | null; choices: VaultRef[]; desktopItems: number | null; desktopBackupCreatedAt: string | null };

export interface OpenedBackup {
  manifest: BackupManifest;
  /**
   * The manifest's hash. Worked out before the review when a copy here has to be compared with
   * it; otherwise once the review is on the screen, or when it is first read if that is sooner.
   */
  readonly hash: string;
  backupItems: number;
  createdAt: string;
  vaultName: string;
  check: BackupCheck;
}

export type ImportProgress = (done: number, total: number) => void;

export interface CopyDetails {
  desktopItems: number;
  desktopBackupCreatedAt: string | null;
}

/** A much smaller backup than the copy it replaces needs the confirm word. */
export function needsShrinkConfirm(backupItems: number, desktopItems: number | null): boolean {
  return desktopItems !== null && desktopItems >= SHRINK_MIN_ITEMS && backupItems < SHRINK_RATIO * desktopItems;
}

/** True when the copy here came from a later backup; a time that cannot be read makes it false. */
export function isOlderThanCopy(backupCreatedAt: string, desktopBackupCreatedAt: string | null): boolean {
  if (desktopBackupCreatedAt === null) return false;
  const backup = Date.parse(backupCreatedAt);
  const desktop = Date.parse(desktopBackupCreatedAt);
  return !Number.isNaN(backup) && !Number.isNaN(desktop) && desktop > backup;
}

/** Whole days since the backup was made, once that is more than a week; otherwise null. */
export function staleDays(backupCreatedAt: string, now: number = Date.now()): number | null {
  const made = Date.parse(backupCreatedAt);
  if (Number.isNaN(made)) return null;
  const days = Math.floor((now - made) / DAY_MS);
  return days > STALE_AFTER_DAYS ? days : null;
}

export async function countDesktopItems(vaultId: string): Promise<number> {
  const db = await getDatabase();
  const sql = `SELECT ${ITEM_TABLES.map((table) => `(SELECT count(*) FROM ${table} WHERE vault_id = ?)`).join(' + ')} AS items`;
  const row = await db.getFirstAsync<{ items: number }>(sql, ITEM_TABLES.map(() => vaultId));
  return row?.items ?? 0;
}

/** The backup a vault's copy came from, or null when there is no record of it (or no table yet). */
export async function desktopCopyInfo(vaultId: string): Promise<{ backupCreatedAt: string; importedAt: string } | null> {
  try {
    const db = await getDatabase();
    const row = await db.getFirstAsync<{ backup_created_at: string; imported_at: string }>(
      'SELECT backup_created_at, imported_at FROM desktop_copies WHERE vault_id = ?',
      vaultId,
    );
    return row ? { backupCreatedAt: row.backup_created_at, importedAt: row.imported_at } : null;
  } catch {
    return null;
  }
}

export async function copyDetails(vaultId: string): Promise<CopyDetails> {
  const [desktopItems, info] = await Promise.all([countDesktopItems(vaultId), desktopCopyInfo(vaultId)]);
  return { desktopItems, desktopBackupCreatedAt: info?.backupCreatedAt ?? null };
}

/** The vaults of the copy here; `known` is false when the copy exists but could not be read. */
interface VaultsHere {
  vaults: VaultRef[];
  known: boolean;
}

// The host's code of a failure, also when it is the cause of the shared handle's opening error.
function hostCode(error: unknown): string | null {
  for (let at: unknown = error, depth = 0; at !== null && typeof at === 'object' && depth < 4; depth += 1) {
    const { code, message, cause } = at as { code?: unknown; message?: unknown; cause?: unknown };
    if (code === 'sqlite' && typeof message === 'string' && message.startsWith('no such table')) return 'no-table';
    if (typeof code === 'string' && code !== 'database') return code;
    at = cause;
  }
  return null;
}

// Before the first import there is no database or no vault table: that reads as no vault. A copy
// that cannot be read (no key opens it, a damaged page) reads as no vault too, but as unknown.
async function vaultsHere(): Promise<VaultsHere> {
  try {
    const db = await getDatabase();
    return { vaults: await db.getAllAsync<VaultRef>('SELECT id, name FROM vaults ORDER BY name'), known: true };
  } catch (error) {
    const code = hostCode(error);
    return { vaults: [], known: code === 'no-database' || code === 'no-table' };
  }
}

async function copyRows(): Promise<{ vault_id: string; manifest_hash: string; backup_created_at: string }[]> {
  try {
    const db = await getDatabase();
    return await db.getAllAsync('SELECT vault_id, manifest_hash, backup_created_at FROM desktop_copies');
  } catch {
    return [];
  }
}

async function classify(manifest: BackupManifest, hash: ManifestHash, createdAt: string): Promise<BackupCheck> {
  const [{ vaults }, rows] = await Promise.all([vaultsHere(), copyRows()]);
  // Without a copy to compare, only the import needs the hash: it waits until the review is shown.
  const known = rows.length > 0 ? await hash.compute() : null;
  for (const row of rows) {
    const vault = vaults.find((candidate) => candidate.id === row.vault_id);
    if (row.manifest_hash === known && vault) return { status: 'up-to-date', vault };
  }
  const vaultId = manifest.vault.id;
  if (vaultId === undefined) {
    return vaults.length === 0
      ? { status: 'ready', target: { kind: 'add' }, choices: [], desktopItems: null, desktopBackupCreatedAt: null }
      : { status: 'ready', target: null, choices: vaults, desktopItems: null, desktopBackupCreatedAt: null };
  }
  const vault = vaults.find((candidate) => candidate.id === vaultId);
  if (!vault) return { status: 'ready', target: { kind: 'add' }, choices: [], desktopItems: null, desktopBackupCreatedAt: null };
  const details = await copyDetails(vault.id);
  if (details.desktopBackupCreatedAt !== null && isOlderThanCopy(createdAt, details.desktopBackupCreatedAt)) {
    return { status: 'older', vault, desktopBackupCreatedAt: details.desktopBackupCreatedAt };
  }
  return {
    status: 'ready',
    target: { kind: 'replace', vault },
    choices: [],
    desktopItems: details.desktopItems,
    desktopBackupCreatedAt: details.desktopBackupCreatedAt,
  };
}

// The manifest's hash, taken of the manifest as it is when it is first worked out: an import may
// fill in the vault's id later. `compute` hashes off the page's thread; `value` gives the hash at
// once, hashing here if it is not known yet.
class ManifestHash {
  private known: string | null = null;
  private computing: Promise<string> | null = null;

  constructor(private readonly manifest: BackupManifest) {}

  compute(): Promise<string> {
    if (this.known !== null) return Promise.resolve(this.known);
    return (this.computing ??= manifestHash(this.manifest).then((hash) => (this.known ??= hash)));
  }

  get value(): string {
    return (this.known ??= manifestHashNow(this.manifest));
  }
}

/** Opens a backup and works out what it means for this computer. */
export async function openPhoneBackup(uri: string, passphrase: string): Promise<OpenedBackup> {
  const manifest = await restoreBackup(uri, passphrase);
  try {
    const hash = new ManifestHash(manifest);
    const createdAt = manifest.createdAt;
    const check = await classify(manifest, hash, createdAt);
    if (check.status !== 'ready') disposeBackupManifest(manifest);
    // Worked out while the review is read.
    else afterNextPaint(() => void hash.compute().catch(() => {}));
    const opened = { manifest, backupItems: countBackupItems(manifest), createdAt, vaultName: manifest.vault.name, check };
    return Object.defineProperty(opened, 'hash', { enumerable: true, get: () => hash.value }) as OpenedBackup;
  } catch (error) {
    disposeBackupManifest(manifest);
    throw error;
  }
}

/** Releases an opened backup that will not be imported; safe to repeat. */
export function closeBackup(opened: OpenedBackup | null | undefined): void {
  disposeBackupManifest(opened?.manifest);
}

// Version 4 reports staged bytes; each document or message file counts once its last byte is in.
// The count is passed on only when it changes, not for every frame.
function progressAdapter(manifest: BackupManifest, total: number, onProgress: ImportProgress | undefined) {
  const stream = streamOf(manifest) as StreamSource | undefined;
  if (!onProgress || !stream) return undefined;
  const ends: number[] = [];
  let running = 0;
  for (const payload of stream.payloads) {
    running += payload.bytes;
    if (!payload.key.endsWith('-thumb')) ends.push(running);
  }
  let passed = 0;
  let reported = -1;
  return (bytesDone: number) => {
    while (passed < ends.length && (ends[passed] as number) <= bytesDone) passed += 1;
    if (passed === reported) return;
    reported = passed;
    onProgress(passed, total);
  };
}

// About what the import adds to the copy: every stored file, the largest once more (it is staged
// and then bound into its row), and the rows' texts.
function importBytes(manifest: BackupManifest): number {
  const stream = streamOf(manifest) as StreamSource | undefined;
  const files = stream ? stream.payloads.map((payload) => payload.bytes) : Object.values(manifest.files).map((text) => text.length);
  let bytes = files.reduce((sum, size) => sum + size, 0) + files.reduce((most, size) => Math.max(most, size), 0);
  const entries: ManifestEntry[] = [manifest.vault, ...manifest.credentials, ...manifest.documents, ...manifest.notes, ...manifest.messages, ...(manifest.records ?? [])];
  if (manifest.emergencyCard) entries.push(manifest.emergencyCard);
  if (manifest.executorLetter) entries.push(manifest.executorLetter);
  for (const entry of entries) bytes += valueChars(entry);
  return bytes;
}

// About the length of an entry's JSON text, counted rather than written: an import has many
// thousands of entries.
function valueChars(entry: ManifestEntry): number {
  let chars = 2;
  for (const key of Object.keys(entry)) {
    const value = entry[key];
    chars += key.length + 4 + (typeof value === 'string' ? value.length : 8);
  }
  return chars;
}

function isClash(error: unknown): boolean {
  return /UNIQUE constraint failed|PRIMARY KEY/i.test(messageOf(error));
}

async function importInSession(opened: OpenedBackup, target: ImportTarget, onProgress: ImportProgress | undefined): Promise<ImportVaultResult> {
  const { manifest, backupItems, createdAt } = opened;
  if (opened.check.status !== 'ready') throw new BackupError(NOTHING_TO_IMPORT_TEXT, 'invalid_format');
  // Before the vault's id may be filled in below.
  const hash = opened.hash;
  if (target.kind === 'replace') {
    if (manifest.vault.id === undefined) manifest.vault.id = target.vault.id;
    if (manifest.vault.id !== target.vault.id) throw new BackupError(DIFFERENT_VAULT_TEXT, 'invalid_format');
    const details = await copyDetails(target.vault.id);
    if (details.desktopBackupCreatedAt !== null && isOlderThanCopy(createdAt, details.desktopBackupCreatedAt)) {
      throw new DesktopImportOlderError(details.desktopBackupCreatedAt);
    }
  }
  const here = await vaultsHere();
  const anyVaultHere = here.vaults.length > 0;
  const snapshotFor = !anyVaultHere ? null : target.kind === 'replace' ? target.vault.id : (manifest.vault.id ?? 'new-vault');
  // An import that keeps nothing of the copy here (it replaces the only vault, or no vault could be
  // read) starts from an empty database: the old copy is then never read, so a damaged one cannot
  // fail the import or pass for a clash, and the host keeps it aside.
  const fresh = !here.known || here.vaults.every((vault) => target.kind === 'replace' && vault.id === target.vault.id);
  await desktopImportCommands.begin(snapshotFor, { bytes: importBytes(manifest), fresh });
  let result: ImportVaultResult;
  let started: StartedImport | null = null;
  try {
    const db = await getDatabase();
    // The files are staged while the copy is readied and the rows go in.
    const staged = progressAdapter(manifest, backupItems, onProgress);
    // The vaults the session's copy holds once a replaced vault is gone: none in a fresh one.
    const takenNames = fresh ? [] : here.vaults.filter((vault) => target.kind !== 'replace' || vault.id !== target.vault.id).map((vault) => vault.name);
    started = await startImport(manifest, staged ? { onProgress: staged } : {}, { keepIds: true, takenNames });
    await runMigrations(db);
    await db.execAsync(
      `CREATE TABLE IF NOT EXISTS desktop_copies (
  vault_id TEXT PRIMARY KEY REFERENCES vaults(id) ON DELETE CASCADE,
  manifest_hash TEXT NOT NULL,
  backup_created_at TEXT NOT NULL,
  imported_at TEXT NOT NULL
);`,
    );
    if (target.kind === 'replace') await db.runAsync('DELETE FROM vaults WHERE id = ?', target.vault.id);
    try {
      result = await started.finish();
    } catch (error) {
      throw isClash(error) ? new DesktopImportClashError(error) : error;
    }
    if ((await countDesktopItems(result.vaultId)) !== backupItems - result.skippedItems) {
      throw new BackupError(WRONG_COUNT_TEXT, 'corrupt');
    }
    await db.runAsync(
      'INSERT OR REPLACE INTO desktop_copies (vault_id, manifest_hash, backup_created_at, imported_at) VALUES (?, ?, ?, ?)',
      result.vaultId,
      hash,
      createdAt,
      new Date().toISOString(),
    );
    await desktopImportCommands.commit();
  } catch (error) {
    // The staging must be over before the abort clears the staged files.
    await started?.abandon();
    await desktopImportCommands.abort().catch(() => {});
    throw error;
  }
  onProgress?.(backupItems, backupItems);
  return result;
}

/** Imports a ready backup in one import session; the manifest is released however this ends. */
export async function runDesktopImport(opened: OpenedBackup, target: ImportTarget, onProgress?: ImportProgress): Promise<ImportVaultResult> {
  try {
    return await importInSession(opened, target, onProgress);
  } finally {
    disposeBackupManifest(opened.manifest);
  }
}

/** Opens and, when there is something to import, imports; otherwise answers with the vault that is here. */
export async function importPhoneBackup(uri: string, passphrase: string, onProgress?: ImportProgress): Promise<ImportVaultResult> {
  const opened = await openPhoneBackup(uri, passphrase);
  if (opened.check.status !== 'ready') return { vaultId: opened.check.vault.id, skippedItems: 0 };
  return runDesktopImport(opened, opened.check.target ?? { kind: 'add' }, onProgress);
}
