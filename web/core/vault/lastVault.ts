// The vault the user last chose on this computer, so that the unlock screen after a lock (which
// loads a fresh page) or a restart shows that vault rather than the newest one.

import AsyncStorage from '@react-native-async-storage/async-storage';

import type { Vault } from '../repositories/types';

export const LAST_VAULT_KEY = 'bryndlemar_last_vault';

/** The remembered vault id, or null; unreadable storage remembers nothing. */
export async function loadLastVault(): Promise<string | null> {
  try {
    return await AsyncStorage.getItem(LAST_VAULT_KEY);
  } catch {
    return null;
  }
}

/** Remembers the chosen vault; a failure only means the newest vault shows next time. */
export function saveLastVault(vaultId: string): void {
  AsyncStorage.setItem(LAST_VAULT_KEY, vaultId).catch(() => {});
}

/** The remembered vault when the list still holds it, else the newest. */
export function preferredVault(vaults: Vault[], lastVaultId: string | null): Vault | null {
  return vaults.find((v) => v.id === lastVaultId) ?? vaults[0] ?? null;
}
