// Sync folders written by the phone simulator (tools/phone-sim) in a temporary folder, linked to a
// desktop vault in the fake host's database, passes run the way the desktop runs them, and checks
// that the desktop copy holds exactly what the phone's vault holds.

import { createHash } from 'node:crypto';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { expectedVault, loadPhoneState, runFolder, type FolderOptions, type FolderResult } from '../../tools/phone-sim/src/sync';
import { decrypt, toByteArray } from '../core/crypto';
import { setDEK, wipeDEK } from '../core/dataKey/holder';
import { DesktopDatabase, desktopImportCommands } from '../core/database/desktopDatabase';
import { runMigrations } from '../core/database/migrations';
import { hostFolderReader, desktopFileStore } from '../sync/engine/hostFolder';
import {
  adoptVaultKeys,
  createLinkedVaultRow,
  deriveSyncKeys,
  readPeers,
  SYNC_KIND_SPECS,
  setSyncFolder,
  syncVault,
  turnOnSync,
  wipeSyncKeys,
  type SyncKind,
  type PassReads,
  type SyncPassResult,
} from '../sync/engine';
import type { FakeHost } from './fakeHost';

export type ExpectedSyncVault = ReturnType<typeof expectedVault>;
export type ExpectedItem = ExpectedSyncVault['items'][number];

/** A scratch folder for one test: the chosen sync folder and the phone's state file. */
export function scratchFolder(): { dir: string; state: string; cleanup(): void } {
  const root = mkdtempSync(join(tmpdir(), 'bd-sync-'));
  return { dir: join(root, 'cloud'), state: join(root, 'phone.json'), cleanup: () => rmSync(root, { recursive: true, force: true }) };
}

/** One or more runs of a phone device writing into the folder. */
export function phoneRun(folder: { dir: string; state: string }, options: Omit<FolderOptions, 'dir' | 'state'> = {}): FolderResult {
  return runFolder({ seed: 11, ...options, dir: folder.dir, state: folder.state });
}

export function phoneVault(folder: { state: string }): ExpectedSyncVault {
  const state = loadPhoneState(folder.state);
  if (!state) throw new Error('the phone has no vault yet');
  return expectedVault(state);
}

export function dataKeyOf(vault: ExpectedSyncVault): Uint8Array {
  return toByteArray(vault.dek);
}

async function inSession<T>(task: (db: DesktopDatabase) => Promise<T>, snapshotFor: string | null = null): Promise<T> {
  const db = new DesktopDatabase();
  await desktopImportCommands.begin(snapshotFor);
  try {
    await runMigrations(db);
    const result = await task(db);
    await desktopImportCommands.commit();
    return result;
  } catch (error) {
    await desktopImportCommands.abort().catch(() => {});
    throw error;
  }
}

/** The desktop's vault for the phone's, linked to the folder, as opening a vault from a folder leaves it. */
export async function linkDesktopVault(host: FakeHost, folder: { dir: string }, vault: ExpectedSyncVault): Promise<{ token: string }> {
  const ref = host.rememberFolder(folder.dir);
  await inSession(async () => {
    await createLinkedVaultRow({ id: vault.vaultId, name: vault.vaultName, salt: vault.salt, wrappedDek: vault.wrappedDek, verificationToken: vault.verificationToken });
    await adoptVaultKeys(vault.vaultId, { salt: vault.salt, wrappedDek: vault.wrappedDek, verificationToken: vault.verificationToken }, vault.envelopeCounter);
    await turnOnSync(vault.vaultId, vault.syncId);
    await setSyncFolder(vault.vaultId, ref);
  });
  return { token: ref.token };
}

/** One folder run of the desktop: read the peers, and pass them one way in an import session. */
export async function desktopPass(
  vault: ExpectedSyncVault,
  token: string,
  deviceId: string | null = null,
  reads?: PassReads,
): Promise<SyncPassResult & { folderWaiting: number }> {
  const dek = dataKeyOf(vault);
  setDEK(dek.slice());
  const keys = await deriveSyncKeys(dek);
  try {
    const folder = hostFolderReader(token);
    const { peers, waiting } = await readPeers(folder, keys, vault.syncId, deviceId);
    const result = await inSession(() => syncVault(vault.vaultId, peers, { dek, blobs: desktopFileStore(token, keys, vault.syncId), oneWay: true, reads }), vault.vaultId);
    return { ...result, folderWaiting: waiting };
  } finally {
    wipeSyncKeys(keys);
    wipeDEK();
  }
}

const sha256 = (bytes: Uint8Array) => createHash('sha256').update(bytes).digest('hex');

/** Every item of the phone's vault, as the desktop holds it: the row as stored, the files by digest. */
export async function desktopMatches(host: FakeHost, vault: ExpectedSyncVault, only?: (item: ExpectedItem) => boolean): Promise<void> {
  const dek = dataKeyOf(vault);
  const revisions = new Map(
    host.rows('SELECT kind, item_id, rev, deleted FROM sync_items WHERE vault_id = ?', vault.vaultId).map((row) => [`${row.kind}/${row.item_id}`, row]),
  );
  for (const item of vault.items.filter(only ?? (() => true))) {
    const kind = item.kind as SyncKind;
    const spec = SYNC_KIND_SPECS[kind];
    const where = spec.singleton ? 'vault_id = ?' : 'vault_id = ? AND id = ?';
    const rows = host.rows(`SELECT * FROM ${kind} WHERE ${where}`, ...(spec.singleton ? [vault.vaultId] : [vault.vaultId, item.itemId]));
    expect({ key: item.key, rev: revisions.get(item.key)?.rev, deleted: revisions.get(item.key)?.deleted }).toEqual({ key: item.key, rev: item.rev, deleted: item.deleted ? 1 : 0 });
    if (item.deleted) {
      expect({ key: item.key, rows: rows.length }).toEqual({ key: item.key, rows: 0 });
      continue;
    }
    expect(rows).toHaveLength(1);
    const row = rows[0] as Record<string, unknown>;
    const stored: Record<string, unknown> = {};
    for (const column of spec.columns) if (!spec.files.includes(column)) stored[column] = row[column];
    const phoneRow = item.row as Record<string, unknown>;
    const expectedRow = Object.fromEntries(spec.columns.filter((c) => !spec.files.includes(c)).map((c) => [c, phoneRow[c] ?? null]));
    expect({ key: item.key, row: stored }).toEqual({ key: item.key, row: { ...expectedRow, vault_id: vault.vaultId } });
    const files = item.files ?? {};
    for (const column of spec.files) {
      const value = row[column];
      const file = files[column];
      if (!file) {
        expect({ key: item.key, column, value }).toEqual({ key: item.key, column, value: null });
        continue;
      }
      const plain = toByteArray(await decrypt(value as string, dek));
      expect({ key: item.key, column, sha256: sha256(plain) }).toEqual({ key: item.key, column, sha256: file.sha256 });
    }
  }
}
