// Which vault is selected and whether it is open, for the desktop screens.

import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';

import { useCarriedRef, useCarriedState, useCarrier } from '../handOver';
import { VaultLockedError } from '../crypto/errors';
import { getLockEpoch, onDEKWiped, wipeDEK } from '../dataKey/holder';
import type { Vault } from '../repositories/types';
import { getAllVaults } from '../repositories/vaults';
import { readVaultList, takeEarlyVaultList, type EarlyVaultList, type VaultListAnswer } from './earlyList';
import { preferredVault, saveLastVault } from './lastVault';
import { unlockVault, unlockVaultWithKey } from './unlock';

export interface VaultContextValue {
  /** Every vault of the desktop copy, newest first; empty when the host has no vault database. */
  vaults: Vault[];
  vault: Vault | null;
  isLocked: boolean;
  isLoading: boolean;
  loadFailed: boolean;
  /** Why the last read of the vault list failed (the host's error as it arrived), or null. */
  loadError: unknown;
  retryLoad: () => Promise<void>;
  unlockWithPassword: (password: string) => Promise<void>;
  switchVault: (vaultId: string) => void;
  lock: (reason?: string) => void;
  showImportedVault: (vaultId: string) => Promise<void>;
  /**
   * Rereads the list and selects a vault just opened from the sync folder, unlocked with the data
   * key its master password opened there (the holder takes the key); locked if the key does not open it.
   */
  showOpenedVault: (vaultId: string, dataKey: Uint8Array) => Promise<void>;
}

const VaultContext = createContext<VaultContextValue | null>(null);

function warnLoadFailed(error: unknown): void {
  console.warn('VaultProvider: failed to load vaults on mount', error instanceof Error ? error.message : 'Unknown error');
}

export function VaultProvider({ children }: { children: ReactNode }) {
  // An early answer already here is the first render's state; one still on its way is awaited.
  // A context that takes over from the page's first tree shares that one's state and load.
  const carrier = useCarrier('vault');
  const [early] = useState<EarlyVaultList | null>(() => (carrier.joined ? null : takeEarlyVaultList()));
  const first = early?.settled ?? null;
  const firstList = first?.ok ? first.vaults : [];
  const firstVault = first?.ok ? preferredVault(first.vaults, first.lastVaultId) : null;
  const [vaults, setVaults] = useCarriedState<Vault[]>(carrier, 'vaults', firstList);
  const [vault, setVault] = useCarriedState<Vault | null>(carrier, 'vault', firstVault);
  const [isLocked, setIsLocked] = useCarriedState(carrier, 'isLocked', true);
  const [isLoading, setIsLoading] = useCarriedState(carrier, 'isLoading', first === null);
  const [loadFailed, setLoadFailed] = useCarriedState(carrier, 'loadFailed', first?.ok === false);
  const [loadError, setLoadError] = useCarriedState<unknown>(carrier, 'loadError', first?.ok === false ? first.error : null);
  // Actions read the latest list and selection, not those of the render that made them.
  const vaultsRef = useCarriedRef<Vault[]>(carrier, 'vaultsRef', firstList);
  const vaultRef = useCarriedRef<Vault | null>(carrier, 'vaultRef', firstVault);

  const showList = useCallback((list: Vault[]) => {
    vaultsRef.current = list;
    setVaults(list);
  }, []);

  const select = useCallback((next: Vault | null) => {
    vaultRef.current = next;
    setVault(next);
  }, []);

  const show = useCallback(
    (answer: VaultListAnswer) => {
      if (answer.ok) {
        const list = answer.vaults;
        showList(list);
        // An earlier selection stays selected, with its row as read now; an empty list leaves it as it is.
        const current = vaultRef.current;
        if (list.length > 0) {
          select(current ? (list.find((v) => v.id === current.id) ?? current) : preferredVault(list, answer.lastVaultId));
        }
        setLoadFailed(false);
        setLoadError(null);
      } else {
        warnLoadFailed(answer.error);
        setLoadFailed(true);
        setLoadError(answer.error);
      }
      setIsLoading(false);
    },
    [showList, select],
  );

  const load = useCallback(async () => {
    setIsLoading(true);
    show(await readVaultList());
  }, [show]);

  useEffect(() => {
    if (carrier.joined) return;
    if (first) {
      // Shown by the first render already; only its warning is left to give.
      if (!first.ok) warnLoadFailed(first.error);
      return;
    }
    if (early) {
      // Taken by whichever instance of this context is mounted when it comes.
      void early.answer.then((answer) => carrier.alive() && show(answer));
      return;
    }
    void load();
    // Once per mounted context: the early read belongs to its first render.
  }, []);

  // Whoever wipes the key, the context shows the vault locked.
  useEffect(() => onDEKWiped(() => setIsLocked(true)), []);

  const unlockWithPassword = useCallback(async (password: string) => {
    const selected = vaultRef.current;
    if (!selected) throw new Error('No vault exists');
    const epoch = getLockEpoch();
    await unlockVault(selected, password);
    if (getLockEpoch() !== epoch) throw new VaultLockedError('The vault was locked while it was being unlocked.');
    saveLastVault(selected.id);
    setIsLocked(false);
  }, []);

  const lock = useCallback((_reason = 'explicit') => {
    wipeDEK();
    setIsLocked(true);
  }, []);

  const switchVault = useCallback(
    (vaultId: string) => {
      const target = vaultsRef.current.find((v) => v.id === vaultId);
      if (!target) return;
      wipeDEK();
      select(target);
      saveLastVault(target.id);
      setIsLocked(true);
    },
    [select],
  );

  const showImportedVault = useCallback(
    async (vaultId: string) => {
      const list = await getAllVaults();
      showList(list);
      const target = list.find((v) => v.id === vaultId);
      if (!target) return;
      wipeDEK();
      select(target);
      saveLastVault(target.id);
      setIsLocked(true);
    },
    [showList, select],
  );

  const showOpenedVault = useCallback(
    async (vaultId: string, dataKey: Uint8Array) => {
      let held = false;
      try {
        const list = await getAllVaults();
        const target = list.find((v) => v.id === vaultId);
        if (target) {
          wipeDEK();
          // Held before anything is shown, so that the unlock screen never flashes up in between.
          held = await unlockVaultWithKey(target, dataKey).then(
            () => true,
            () => false,
          );
        }
        showList(list);
        if (!target) return;
        select(target);
        saveLastVault(target.id);
        setIsLocked(!held);
      } finally {
        if (!held) dataKey.fill(0);
      }
    },
    [showList, select],
  );

  const value = useMemo<VaultContextValue>(
    () => ({
      vaults,
      vault,
      isLocked,
      isLoading,
      loadFailed,
      loadError,
      retryLoad: load,
      unlockWithPassword,
      switchVault,
      lock,
      showImportedVault,
      showOpenedVault,
    }),
    [vaults, vault, isLocked, isLoading, loadFailed, loadError, load, unlockWithPassword, switchVault, lock, showImportedVault, showOpenedVault],
  );

  return <VaultContext.Provider value={value}>{children}</VaultContext.Provider>;
}

export function useVault(): VaultContextValue {
  const context = useContext(VaultContext);
  if (!context) throw new Error('useVault must be used within a VaultProvider');
  return context;
}
