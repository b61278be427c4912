// Opening a vault on this computer straight from the phone's sync folder: the master password opens
// one of the vault's envelopes, and the vault row with its key material is added, linked to the
// folder. Its items arrive with the first run.

import { decrypt, toByteArray, wipe } from '../../core/crypto';
import { CryptoError } from '../../core/crypto/errors';
import { deriveKey } from '../../core/crypto/primitives';
import { desktopVaultExists } from '../../core/database/desktopDatabase';
import { unwrapDEK } from '../../core/dataKey/unwrap';
import type { FolderRef } from '../../core/host/syncFolders';
import { VAULT_CHECK_TEXT } from '../../core/protocol/labels';
import { deleteVault } from '../../core/repositories/vaults';
import { envelopesNewestFirst, findVaults, verifyEnvelope, type FoundVault, type SyncEnvelope } from '../engine/envelope';
import type { SyncFolderReader } from '../engine/folder';
import { readVaultName } from '../engine/folder';
import { adoptVaultKeys, createLinkedVaultRow, getSyncVault, setSyncFolder, turnOnSync } from '../engine/store';
import { deriveSyncKeys, wipeSyncKeys } from '../engine/syncKeys';
import { shellSyncDeps, type SyncDeps } from './deps';
import { inImportSession } from './session';

/** The vault check text that a data key must open from the envelope's verification token. */
export const VERIFICATION_STRING = VAULT_CHECK_TEXT;

/** The name of a vault whose devices wrote no readable name. */
export const UNNAMED_VAULT = 'Bryndlemar vault';

// Each attempt costs a password derivation of 600,000 iterations.
const MAX_PASSWORD_ATTEMPTS = 4;
const DEK_BYTES = 32;

export type OpenFromFolderCode = 'needs_update' | 'wrong_password' | 'tampered' | 'already_here';

export class OpenFromFolderError extends Error {
  readonly code: OpenFromFolderCode;
  constructor(code: OpenFromFolderCode) {
    super(code);
    this.name = 'OpenFromFolderError';
    this.code = code;
  }
}

/**
 * With "opened", the data key that the master password opened: the caller owns it (and hands it to
 * the key holder, or zeroes it), since the password was just proven and need not be asked again.
 */
export type OpenFromFolderResult =
  | { status: 'cancelled' }
  | { status: 'empty' }
  | { status: 'opened'; vaultId: string; name: string; dataKey: Uint8Array };

// The data key when the password opens this envelope and its key opens the check text; else null.
async function openEnvelope(envelope: SyncEnvelope, password: string): Promise<Uint8Array | null> {
  const { key } = await deriveKey(password, toByteArray(envelope.kdf.salt));
  let dataKey: Uint8Array | null = null;
  try {
    dataKey = await unwrapDEK(envelope.wrappedDek, key);
    if (dataKey.length === DEK_BYTES && (await decrypt(envelope.verificationToken, dataKey)) === VERIFICATION_STRING) {
      const opened = dataKey;
      dataKey = null;
      return opened;
    }
    return null;
  } catch (error) {
    if (error instanceof CryptoError) return null;
    throw error;
  } finally {
    wipe(key);
    wipe(dataKey);
  }
}

/**
 * Adds one found vault to the desktop copy, linked to the folder, and gives its data key to the
 * caller. Runs inside an import session; on failure nothing of it is left in the database and the
 * key is zeroed.
 */
export async function openVaultFromFolder(
  ref: FolderRef,
  found: FoundVault,
  password: string,
  options: { fs: (token: string) => SyncFolderReader },
): Promise<{ vaultId: string; name: string; dataKey: Uint8Array }> {
  if (found.envelopes.length === 0) throw new OpenFromFolderError('needs_update');
  const newest = envelopesNewestFirst(found.envelopes.map(({ envelope }) => envelope));

  let dataKey: Uint8Array | null = null;
  try {
    let opened: SyncEnvelope | null = null;
    const tried = new Set<string>();
    for (const envelope of newest) {
      const pair = JSON.stringify([envelope.kdf.salt, envelope.wrappedDek]);
      if (tried.has(pair)) continue;
      if (tried.size === MAX_PASSWORD_ATTEMPTS) break;
      tried.add(pair);
      dataKey = await openEnvelope(envelope, password);
      if (dataKey) {
        opened = envelope;
        break;
      }
    }
    if (!opened || !dataKey) throw new OpenFromFolderError('wrong_password');

    let authentic: SyncEnvelope | null = null;
    for (const envelope of newest) {
      if (await verifyEnvelope(envelope, dataKey)) {
        authentic = envelope;
        break;
      }
    }
    if (!authentic) throw new OpenFromFolderError('tampered');
    // The password opened a key that a newer envelope wraps differently: it was changed since.
    if (authentic.kdf.salt !== opened.kdf.salt || authentic.wrappedDek !== opened.wrappedDek) throw new OpenFromFolderError('wrong_password');

    const keys = await deriveSyncKeys(dataKey);
    let readName: string | null;
    try {
      readName = await readVaultName(
        options.fs(ref.token),
        keys,
        found.syncId,
        found.envelopes.map((entry) => entry.deviceId),
      );
    } finally {
      wipeSyncKeys(keys);
    }
    const vaultId = authentic.vaultId;
    if (await getSyncVault(vaultId)) throw new OpenFromFolderError('already_here');
    const name = readName ?? UNNAMED_VAULT;

    const material = { salt: authentic.kdf.salt, wrappedDek: authentic.wrappedDek, verificationToken: authentic.verificationToken };
    await createLinkedVaultRow({ id: vaultId, name, ...material });
    try {
      await adoptVaultKeys(vaultId, material, authentic.counter);
      await turnOnSync(vaultId, found.syncId);
      await setSyncFolder(vaultId, ref);
    } catch (error) {
      await deleteVault(vaultId).catch(() => {});
      throw error;
    }
    const handed = dataKey;
    dataKey = null;
    return { vaultId, name, dataKey: handed };
  } finally {
    wipe(dataKey);
  }
}

async function snapshotForNewVault(): Promise<string | null> {
  try {
    return (await desktopVaultExists()) ? 'new-vault' : null;
  } catch {
    return null;
  }
}

/**
 * Asks for the folder and opens the first vault there that the master password opens. A folder whose
 * vaults all need a newer program says so rather than calling itself empty.
 */
export async function openDesktopVaultFromFolder(password: string, deps: SyncDeps = shellSyncDeps): Promise<OpenFromFolderResult> {
  const ref = await deps.pick();
  if (!ref) return { status: 'cancelled' };
  const found = await findVaults(deps.folder(ref.token));
  const openable = found.filter((vault) => vault.envelopes.length > 0);
  if (openable.length === 0) {
    if (found.some((vault) => vault.needsUpdate)) throw new OpenFromFolderError('needs_update');
    return { status: 'empty' };
  }
  const snapshotFor = await snapshotForNewVault();
  let refused: OpenFromFolderError | null = null;
  for (const vault of openable) {
    // Kept out here, so that a session whose commit fails still zeroes the key it opened.
    let dataKey: Uint8Array | null = null;
    try {
      const opened = await inImportSession(deps.session, snapshotFor, async () => {
        const result = await openVaultFromFolder(ref, vault, password, { fs: deps.folder });
        dataKey = result.dataKey;
        return result;
      });
      dataKey = null;
      return { status: 'opened', ...opened };
    } catch (error) {
      wipe(dataKey);
      if (error instanceof OpenFromFolderError && error.code === 'wrong_password') {
        refused = error;
        continue;
      }
      throw error;
    }
  }
  throw refused ?? new OpenFromFolderError('wrong_password');
}
