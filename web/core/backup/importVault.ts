// Inserting an opened backup's vault: its files are staged on the host while every row goes in one
// transaction, the file columns bound from the staged files. Runs inside an import session.

import AsyncStorage from '@react-native-async-storage/async-storage';

import { BackupError } from '../crypto/errors';
import { randomBytes } from '../crypto/primitives';
import { getDatabase } from '../database/handle';
import type { SqlParam } from '../database/desktopDatabase';
import { deleteAsync, writeAsStringAsync } from '../files/fileLayer';
import { rowValueAfterStaging, toStoredVaultFilePath } from '../files/vaultFiles';
import { getAllVaults } from '../repositories/vaults';
import { messageOf, NO_LONGER_AVAILABLE_TEXT } from './errors';
import { checkedManifest, disposeBackupManifest, presentId, streamOf, STREAM_BACKUP_VERSION, type BackupManifest, type ManifestEntry } from './manifest';
import { RowBatches } from './rowBatches';
import type { StreamSource } from './stream';

export interface ImportVaultOptions {
  /** Version 4 only: bytes of the file payloads staged so far, and of all of them. */
  onProgress?: (bytesDone: number, totalBytes: number) => void;
}

export interface ImportOptions {
  /** Keep the manifest's ids (the desktop always does). */
  keepIds: boolean;
  /** The names of the vaults the copy holds when the rows go in, when the caller knows them; else they are read then. */
  takenNames?: readonly string[];
}

export interface ImportVaultResult {
  vaultId: string;
  skippedItems: number;
}

interface PlannedFile {
  entry: ManifestEntry;
  id: string;
  file: string;
  thumbnail: string | null;
  /** The payloads its row waits for: its file's, and its thumbnail's when it has one. */
  keys: string[];
}

const COLUMNS = {
  vaults: ['id', 'name', 'created_at', 'updated_at', 'salt', 'wrapped_dek', 'verification_token', 'biometric_enabled'],
  credentials: ['id', 'vault_id', 'label', 'category', 'encrypted_data', 'created_at', 'updated_at'],
  notes: ['id', 'vault_id', 'title', 'encrypted_body', 'category', 'created_at', 'updated_at'],
  records: ['id', 'vault_id', 'kind', 'label', 'category', 'encrypted_data', 'created_at', 'updated_at'],
  documents: ['id', 'vault_id', 'label', 'category', 'file_name', 'file_type', 'file_size', 'encrypted_file_path', 'notes_encrypted', 'expires_on_encrypted', 'created_at', 'updated_at'],
  messages: ['id', 'vault_id', 'label', 'recipient', 'category', 'media_type', 'file_name', 'file_type', 'file_size', 'duration', 'encrypted_file_path', 'thumbnail_encrypted_path', 'notes_encrypted', 'open_on_encrypted', 'transcript_encrypted', 'created_at', 'updated_at'],
  emergency_cards: ['id', 'vault_id', 'encrypted_data', 'created_at', 'updated_at'],
  executor_letters: ['id', 'vault_id', 'encrypted_data', 'created_at', 'updated_at'],
} as const;

const INSERT = Object.fromEntries(Object.entries(COLUMNS).map(([table, columns]) => [table, `INSERT INTO ${table} (${columns.join(', ')}) VALUES`])) as Record<
  keyof typeof COLUMNS,
  string
>;

// A handful of times per 10,000 rows: a page's timers that follow one another closely are held back
// a few milliseconds each after the fifth.
const ROWS_BETWEEN_YIELDS = 2048;

// A failure while the files were being staged, told apart from a failed row on its way out.
class StagingFailure extends Error {
  constructor(cause: unknown) {
    super('staging failed', { cause });
  }
}

/** A random UUID in lower case. */
export function newId(): string {
  const b = randomBytes(16);
  b[6] = ((b[6] as number) & 0x0f) | 0x40;
  b[8] = ((b[8] as number) & 0x3f) | 0x80;
  const hex = Array.from(b, (byte) => byte.toString(16).padStart(2, '0')).join('');
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

function storageFailure(error: unknown): Error {
  const message = messageOf(error) || 'file write failed';
  return new Error(
    `Import failed while writing files — not enough storage space may be available. Your existing data was not changed. (${message})`,
    { cause: error },
  );
}

function freeName(name: string, taken: Set<string>): string {
  if (!taken.has(name)) return name;
  for (let n = 2; ; n++) if (!taken.has(`${name} (${n})`)) return `${name} (${n})`;
}

async function removeStaged(written: string[]): Promise<void> {
  for (const uri of written) await deleteAsync(uri).catch(() => {});
  written.length = 0;
}

async function keepPreferences(manifest: BackupManifest, vaultId: string): Promise<void> {
  const keep = (key: string, value: string) => AsyncStorage.setItem(key, value).catch(() => {});
  if (manifest.coverageDismissed && manifest.coverageDismissed.length > 0) {
    await keep(`coverage_dismissed:${vaultId}`, JSON.stringify(manifest.coverageDismissed));
  }
  if (manifest.purpose === 'handoff') await keep(`vaultpref:${vaultId}:survivor`, 'true');
  if (manifest.purpose === 'drill' && manifest.drill) await keep(`vaultpref:${vaultId}:drill`, JSON.stringify(manifest.drill));
}

/**
 * An import whose files are being staged: `finish` inserts every row (the vault's first) in one
 * transaction and gives the result; `abandon` stops the staging and removes what it wrote. Either
 * releases the manifest's stream, and is called once.
 */
export interface StartedImport {
  finish(): Promise<ImportVaultResult>;
  abandon(): Promise<void>;
}

async function startChecked(manifest: BackupManifest, options: ImportVaultOptions, { keepIds, takenNames }: ImportOptions): Promise<StartedImport> {
  checkedManifest(manifest);
  const stream = streamOf(manifest) as StreamSource | undefined;
  if (typeof manifest.version === 'number' && manifest.version >= STREAM_BACKUP_VERSION && (!stream || stream.disposed)) {
    throw new BackupError(NO_LONGER_AVAILABLE_TEXT, 'invalid_format');
  }
  const idOf = (entry: ManifestEntry): string | number => (keepIds ? (presentId(entry) ?? newId()) : newId());
  const vaultId = String(idOf(manifest.vault));
  const now = new Date().toISOString();

  const hasFile = (key: string) => Object.prototype.hasOwnProperty.call(manifest.files, key) || (stream?.has(key) ?? false);
  const targets = new Map<string, string>();
  let skippedItems = 0;
  const plan = (entries: ManifestEntry[], withThumbnail: boolean): PlannedFile[] => {
    const planned: PlannedFile[] = [];
    for (const entry of entries) {
      const key = entry.id as string;
      if (!hasFile(key)) {
        skippedItems += 1;
        continue;
      }
      const id = idOf(entry);
      const stem = keepIds ? newId() : String(id);
      const file = toStoredVaultFilePath(`${stem}.enc`);
      targets.set(key, file);
      const keys = [key];
      let thumbnail: string | null = null;
      if (withThumbnail && hasFile(`${key}-thumb`)) {
        thumbnail = toStoredVaultFilePath(`${stem}-thumb.enc`);
        targets.set(`${key}-thumb`, thumbnail);
        keys.push(`${key}-thumb`);
      }
      planned.push({ entry, id: String(id), file, thumbnail, keys });
    }
    return planned;
  };
  const documents = plan(manifest.documents, false);
  const messages = plan(manifest.messages, true);

  const v = (entry: ManifestEntry, key: string): SqlParam => entry[key] as SqlParam;
  const documentRow = ({ entry: e, id, file }: PlannedFile): SqlParam[] => [
    id, vaultId, v(e, 'label'), v(e, 'category'), v(e, 'file_name'), v(e, 'file_type'), v(e, 'file_size'), rowValueAfterStaging(file),
    v(e, 'notes_encrypted'), v(e, 'expires_on_encrypted') ?? null, v(e, 'created_at'), v(e, 'updated_at'),
  ];
  const messageRow = ({ entry: e, id, file, thumbnail }: PlannedFile): SqlParam[] => [
    id, vaultId, v(e, 'label'), v(e, 'recipient'), v(e, 'category'), v(e, 'media_type'), v(e, 'file_name'), v(e, 'file_type'), v(e, 'file_size'), v(e, 'duration'),
    rowValueAfterStaging(file), thumbnail === null ? null : rowValueAfterStaging(thumbnail),
    v(e, 'notes_encrypted'), v(e, 'open_on_encrypted') ?? null, v(e, 'transcript_encrypted') ?? null, v(e, 'created_at'), v(e, 'updated_at'),
  ];
  // The rows that name staged files, in manifest order, with the bytes of their files.
  const streamed = new Map(stream?.payloads.map((payload) => [payload.key, payload.bytes]));
  const payloadBytes = (key: string) => streamed.get(key) ?? manifest.files[key]?.length ?? 0;
  const fileRow = (insert: string, values: SqlParam[], keys: string[]) => ({ keys, insert, values, bytes: keys.reduce((sum, key) => sum + payloadBytes(key), 0) });
  const fileRows = [
    ...documents.map((planned) => fileRow(INSERT.documents, documentRow(planned), planned.keys)),
    ...messages.map((planned) => fileRow(INSERT.messages, messageRow(planned), planned.keys)),
  ];

  const db = await getDatabase();
  const rows = new RowBatches((writes) => db.prepareBatch(writes, { inOrder: true }));
  // Once the staging has failed, the rows still to come would only be rolled back.
  let stagingFailed = false;
  // Building rows holds the page's thread until it waits for the host; letting the staging's reads
  // and writes in now and then keeps the files going in beside the rows instead of after them.
  // Like the batches' own add, it gives a promise only when there is something to wait for.
  let sinceYield = 0;
  const add = (insert: string, values: SqlParam[]): Promise<void> | undefined => {
    if (stagingFailed) return undefined;
    const sending = rows.add(insert, values);
    if (++sinceYield < ROWS_BETWEEN_YIELDS) return sending;
    sinceYield = 0;
    return (async () => {
      await sending;
      await new Promise((resolve) => setTimeout(resolve, 0));
    })();
  };
  // A file's row is added once its files are whole, every file row before it has been added and
  // the vault's row is in, so that the host stores the files staged so far while the page reads
  // and opens the next ones.
  const staged = new Set<string>();
  let nextFileRow = 0;
  let vaultRowAdded = false;
  const addStagedRows = async () => {
    for (let row = fileRows[nextFileRow]; vaultRowAdded && row && row.keys.every((k) => staged.has(k)); row = fileRows[nextFileRow]) {
      nextFileRow += 1;
      await rows.add(row.insert, row.values, row.bytes);
    }
  };
  const onStaged = async (key: string) => {
    staged.add(key);
    await addStagedRows();
  };

  const written: string[] = [];
  const cancel = { aborted: false };
  const stageFiles = async () => {
    if (stream) {
      await stream.stage(targets, written, { signal: cancel, onProgress: options.onProgress, onStaged });
      return;
    }
    for (const [key, file] of targets) {
      if (cancel.aborted) return;
      written.push(file);
      await writeAsStringAsync(file, manifest.files[key] as string);
      await onStaged(key);
    }
  };
  // The files are read, opened and staged from here on, while the caller readies the copy and the
  // rows go in. A failed row stops the rows, not the staging: a staging failure found after it
  // still decides what the user is told, as it would had every file been staged first.
  const staging = stageFiles().catch((error: unknown) => {
    stagingFailed = true;
    throw new StagingFailure(error);
  });
  // Taken up where the rows wait for the staging, or where the import is given up.
  staging.catch(() => {});

  const insertRows = async () => {
    const name = freeName(manifest.vault.name, new Set(takenNames ?? (await getAllVaults()).map((vault) => vault.name)));
    await db.withTransactionAsync(async () => {
      try {
        const vault = manifest.vault;
        await add(INSERT.vaults, [vaultId, name, now, now, vault.salt, vault.wrapped_dek, vault.verification_token, 0]);
        vaultRowAdded = true;
        await addStagedRows();
        for (const e of manifest.credentials) {
          const wait = add(INSERT.credentials, [idOf(e), vaultId, v(e, 'label'), v(e, 'category'), v(e, 'encrypted_data'), v(e, 'created_at'), v(e, 'updated_at')]);
          if (wait) await wait;
        }
        for (const e of manifest.notes) {
          const wait = add(INSERT.notes, [idOf(e), vaultId, v(e, 'title'), v(e, 'encrypted_body'), v(e, 'category'), v(e, 'created_at'), v(e, 'updated_at')]);
          if (wait) await wait;
        }
        for (const e of manifest.records ?? []) {
          const wait = add(INSERT.records, [idOf(e), vaultId, v(e, 'kind'), v(e, 'label'), v(e, 'category') ?? null, v(e, 'encrypted_data'), v(e, 'created_at'), v(e, 'updated_at')]);
          if (wait) await wait;
        }
        await rows.flush();
        await staging;
        for (const row of fileRows.slice(nextFileRow)) await rows.add(row.insert, row.values, row.bytes);
        const card = manifest.emergencyCard;
        if (card) await add(INSERT.emergency_cards, [idOf(card), vaultId, v(card, 'encrypted_data'), v(card, 'created_at'), v(card, 'updated_at')]);
        const letter = manifest.executorLetter;
        if (letter) await add(INSERT.executor_letters, [newId(), vaultId, v(letter, 'encrypted_data'), v(letter, 'created_at'), v(letter, 'updated_at')]);
        await rows.finish();
      } finally {
        // The rollback and the removal of the staged files must reach the host after the last
        // write and the last batch, not beside them.
        await staging.catch(() => {});
        await rows.settle();
      }
    });
  };

  let settled = false;
  return {
    async finish() {
      settled = true;
      try {
        await insertRows();
      } catch (error) {
        await staging.catch(() => {});
        await removeStaged(written);
        if (error instanceof StagingFailure) throw error.cause instanceof BackupError ? error.cause : storageFailure(error.cause);
        throw error;
      } finally {
        disposeBackupManifest(manifest);
      }
      await keepPreferences(manifest, vaultId);
      return { vaultId, skippedItems };
    },
    async abandon() {
      if (settled) return;
      settled = true;
      cancel.aborted = true;
      await staging.catch(() => {});
      await removeStaged(written);
      disposeBackupManifest(manifest);
    },
  };
}

/**
 * Starts staging the manifest's files; must run inside an import session, whose copy may still be
 * readied before `finish`. The manifest's stream is released when this fails or the import ends.
 */
export async function startImport(
  manifest: BackupManifest,
  options: ImportVaultOptions = {},
  importOptions: ImportOptions = { keepIds: true },
): Promise<StartedImport> {
  try {
    return await startChecked(manifest, options, importOptions);
  } catch (error) {
    disposeBackupManifest(manifest);
    throw error;
  }
}

/**
 * Stages the manifest's files and inserts its vault; must run inside an import session. The
 * manifest's stream is released however this ends.
 */
export async function importVault(
  manifest: BackupManifest,
  options: ImportVaultOptions = {},
  importOptions: ImportOptions = { keepIds: true },
): Promise<ImportVaultResult> {
  return (await startImport(manifest, options, importOptions)).finish();
}
