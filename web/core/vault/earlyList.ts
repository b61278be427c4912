// The vault list, asked for as the page's script starts: the host answers while the rest of the
// script runs, so the first render usually shows the right screen at once instead of a spinner.

import { desktopVaultExists } from '../database/desktopDatabase';
import type { Vault } from '../repositories/types';
import { getAllVaults } from '../repositories/vaults';
import { loadLastVault } from './lastVault';

/** With the list, the id of the vault the user last chose here (which the list may no longer hold). */
export type VaultListAnswer = { ok: true; vaults: Vault[]; lastVaultId: string | null } | { ok: false; error: unknown };

/** Every vault, newest first; none when the host has no vault database. Never rejects. */
export async function readVaultList(): Promise<VaultListAnswer> {
  try {
    if (!(await desktopVaultExists())) return { ok: true, vaults: [], lastVaultId: null };
    const [vaults, lastVaultId] = await Promise.all([getAllVaults(), loadLastVault()]);
    return { ok: true, vaults, lastVaultId };
  } catch (error) {
    return { ok: false, error };
  }
}

export interface EarlyVaultList {
  answer: Promise<VaultListAnswer>;
  /** The answer once it has arrived, so that a render can use it without waiting. */
  settled: VaultListAnswer | null;
}

let early: EarlyVaultList | null = null;

/** Starts reading the list for the first vault context to take. */
export function readVaultListEarly(): void {
  const started: EarlyVaultList = { answer: readVaultList(), settled: null };
  void started.answer.then((answer) => (started.settled = answer));
  early = started;
}

/** The early read, once: a later context (after a retry, or in a fresh tree) reads anew. */
export function takeEarlyVaultList(): EarlyVaultList | null {
  const taken = early;
  early = null;
  return taken;
}
