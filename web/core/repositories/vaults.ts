// Vault rows. Nothing here is decrypted: the key material is opened by the unlock.

import AsyncStorage from '@react-native-async-storage/async-storage';

import { NotFoundError } from '../crypto/errors';
import { readIfExists } from '../database/desktopDatabase';
import { getDatabase } from '../database/handle';
import type { Vault } from './types';

interface VaultRow {
  id: string;
  name: string;
  created_at: string;
  updated_at: string;
  salt: string;
  wrapped_dek: string;
  verification_token: string;
  biometric_enabled: number;
}

function toVault(row: VaultRow): Vault {
  return {
    id: row.id,
    name: row.name,
    createdAt: row.created_at,
    updatedAt: row.updated_at,
    salt: row.salt,
    wrappedDek: row.wrapped_dek,
    verificationToken: row.verification_token,
    biometricEnabled: row.biometric_enabled === 1,
  };
}

const ALL_VAULTS = 'SELECT * FROM vaults ORDER BY created_at DESC';

/** Every vault, newest first. */
export async function getAllVaults(): Promise<Vault[]> {
  const db = await getDatabase();
  return (await db.getAllAsync<VaultRow>(ALL_VAULTS)).map(toVault);
}

/** Every vault, newest first, or null when the host has no vault database; in one round trip. */
export async function getAllVaultsIfAny(): Promise<Vault[] | null> {
  return (await readIfExists<VaultRow>(ALL_VAULTS))?.map(toVault) ?? null;
}

export async function getVault(vaultId: string): Promise<Vault> {
  const db = await getDatabase();
  const row = await db.getFirstAsync<VaultRow>('SELECT * FROM vaults WHERE id = ?', vaultId);
  if (!row) throw new NotFoundError('Vault not found', vaultId);
  return toVault(row);
}

// Phone-side preferences of a vault that the desktop may hold: its coverage review and the entries
// under its preference prefix (hand-off, drill, reminders).
async function forgetVaultPreferences(vaultId: string): Promise<void> {
  const keys = await AsyncStorage.getAllKeys();
  const prefix = `vaultpref:${vaultId}:`;
  const mine = keys.filter((key) => key.startsWith(prefix) || key === `coverage_dismissed:${vaultId}`);
  if (mine.length > 0) await AsyncStorage.multiRemove(mine);
}

/** Deletes a vault and, by cascade, its items; only inside an import session. */
export async function deleteVault(vaultId: string): Promise<void> {
  const db = await getDatabase();
  const result = await db.runAsync('DELETE FROM vaults WHERE id = ?', vaultId);
  if (result.changes === 0) throw new NotFoundError('Vault not found', vaultId);
  await forgetVaultPreferences(vaultId).catch(() => {});
}
