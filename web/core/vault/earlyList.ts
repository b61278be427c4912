// The vault list, asked for as the page's script starts: the host answers while the rest of the
// script runs, so the first render usually shows the right screen at once instead of a spinner.

import { earlyReader, type EarlyRead } from '../earlyRead';
import type { Vault } from '../repositories/types';
import { getAllVaultsIfAny } from '../repositories/vaults';
import { loadLastVault } from './lastVault';

/** With the list, the id of the vault the user last chose here (which the list may no longer hold). */
export type VaultListAnswer = { ok: true; vaults: Vault[]; lastVaultId: string | null } | { ok: false; error: unknown };

/** Every vault, newest first; none when the host has no vault database. Never rejects. */
export async function readVaultList(): Promise<VaultListAnswer> {
  try {
    const [vaults, lastVaultId] = await Promise.all([getAllVaultsIfAny(), loadLastVault()]);
    return vaults ? { ok: true, vaults, lastVaultId } : { ok: true, vaults: [], lastVaultId: null };
  } catch (error) {
    return { ok: false, error };
  }
}

export type EarlyVaultList = EarlyRead<VaultListAnswer>;

const early = earlyReader(readVaultList);

/** Starts reading the list for the first vault context to take. */
export const readVaultListEarly = (): void => early.start();

/** The early read, once: a later context (after a retry, or in a fresh tree) reads anew. */
export const takeEarlyVaultList = (): EarlyVaultList | null => early.take();
