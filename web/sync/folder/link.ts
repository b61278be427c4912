// Linking a vault already on this computer to the phone's sync folder, unlinking it, and taking over
// a master password that was changed on the phone.

import { wipe } from '../../core/crypto';
import { getDatabase } from '../../core/database/handle';
import { adoptEnvelopePassword, findVaults, type SyncEnvelope } from '../engine/envelope';
import { getSyncVault, setSyncFolder, turnOffSync, turnOnSync } from '../engine/store';
import { shellSyncDeps, type SyncDeps } from './deps';
import { runDesktopSync, type DesktopSyncOutcome } from './run';
import { inImportSession } from './session';

export type LinkResult = { status: 'cancelled' } | { status: 'not_here' } | { status: 'needs_update' } | { status: 'linked'; outcome: DesktopSyncOutcome };

/** Asks for the folder, links the vault to it when the folder holds this vault, and runs a first sync. */
export async function linkDesktopFolder(vaultId: string, deps: SyncDeps = shellSyncDeps): Promise<LinkResult> {
  const ref = await deps.pick();
  if (!ref) return { status: 'cancelled' };
  const found = await findVaults(deps.folder(ref.token));
  const mine = found.find((vault) => vault.envelopes.some(({ envelope }) => envelope.vaultId === vaultId));
  if (!mine) return { status: found.some((vault) => vault.needsUpdate) ? 'needs_update' : 'not_here' };
  await inImportSession(deps.session, vaultId, async () => {
    await turnOnSync(vaultId, mine.syncId);
    await setSyncFolder(vaultId, ref);
  });
  return { status: 'linked', outcome: await runDesktopSync(vaultId, deps) };
}

// Two vaults can sync through one folder; the host must keep it while another vault still reads it.
async function folderStillLinked(token: string): Promise<boolean> {
  const db = await getDatabase();
  return (await db.getFirstAsync('SELECT 1 AS linked FROM sync_vaults WHERE folder_token = ?', token)) !== null;
}

/** Turns the vault's sync off and forgets its folder on the host, unless another vault follows it too. */
export async function unlinkDesktopFolder(vaultId: string, deps: SyncDeps = shellSyncDeps): Promise<void> {
  const state = await getSyncVault(vaultId);
  await inImportSession(deps.session, vaultId, () => turnOffSync(vaultId));
  const token = state?.folderToken;
  if (!token) return;
  try {
    if (!(await folderStillLinked(token))) await deps.forget(token);
  } catch {
    // The vault is unlinked; a folder the host keeps remembering is harmless.
  }
}

/**
 * Takes over the master password changed on the phone: the envelope's key material becomes the
 * vault's, so it unlocks with the new password from now on. The data key stays the same.
 */
export async function adoptNewPassword(vaultId: string, envelope: SyncEnvelope, password: string, deps: SyncDeps = shellSyncDeps): Promise<void> {
  await inImportSession(deps.session, vaultId, async () => {
    wipe(await adoptEnvelopePassword(vaultId, envelope, password));
  });
}
