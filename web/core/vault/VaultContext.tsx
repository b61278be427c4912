// Which vault is selected and whether it is open, for the desktop screens.

import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';

import { VaultLockedError } from '../crypto/errors';
import { getLockEpoch, onDEKWiped, wipeDEK } from '../dataKey/holder';
import { desktopVaultExists } from '../database/desktopDatabase';
import type { Vault } from '../repositories/types';
import { getAllVaults } from '../repositories/vaults';
import { unlockVault } from './unlock';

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
}

const VaultContext = createContext<VaultContextValue | null>(null);

export function VaultProvider({ children }: { children: ReactNode }) {
  const [vaults, setVaults] = useState<Vault[]>([]);
  const [vault, setVault] = useState<Vault | null>(null);
  const [isLocked, setIsLocked] = useState(true);
  const [isLoading, setIsLoading] = useState(true);
  const [loadFailed, setLoadFailed] = useState(false);
  const [loadError, setLoadError] = useState<unknown>(null);
  // Actions read the latest list and selection, not those of the render that made them.
  const vaultsRef = useRef<Vault[]>([]);
  const vaultRef = useRef<Vault | null>(null);

  const showList = useCallback((list: Vault[]) => {
    vaultsRef.current = list;
    setVaults(list);
  }, []);

  const select = useCallback((next: Vault | null) => {
    vaultRef.current = next;
    setVault(next);
  }, []);

  const load = useCallback(async () => {
    setIsLoading(true);
    try {
      if (!(await desktopVaultExists())) {
        showList([]);
        setLoadFailed(false);
        setLoadError(null);
        return;
      }
      const list = await getAllVaults();
      showList(list);
      const current = vaultRef.current;
      // An earlier selection stays selected, with its row as read now.
      select(current ? (list.find((v) => v.id === current.id) ?? current) : (list[0] ?? null));
      setLoadFailed(false);
      setLoadError(null);
    } catch (error) {
      console.warn('VaultProvider: failed to load vaults on mount', error instanceof Error ? error.message : 'Unknown error');
      setLoadFailed(true);
      setLoadError(error);
    } finally {
      setIsLoading(false);
    }
  }, [showList, select]);

  useEffect(() => {
    void load();
  }, [load]);

  // Whoever wipes the key, the context shows the vault locked.
  useEffect(() => onDEKWiped(() => setIsLocked(true)), []);

  const unlockWithPassword = useCallback(async (password: string) => {
    const selected = vaultRef.current;
    if (!selected) throw new Error('No vault exists');
    const epoch = getLockEpoch();
    await unlockVault(selected, password);
    if (getLockEpoch() !== epoch) throw new VaultLockedError('The vault was locked while it was being unlocked.');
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
      setIsLocked(true);
    },
    [showList, select],
  );

  const value = useMemo<VaultContextValue>(
    () => ({ vaults, vault, isLocked, isLoading, loadFailed, loadError, retryLoad: load, unlockWithPassword, switchVault, lock, showImportedVault }),
    [vaults, vault, isLocked, isLoading, loadFailed, loadError, load, unlockWithPassword, switchVault, lock, showImportedVault],
  );

  return <VaultContext.Provider value={value}>{children}</VaultContext.Provider>;
}

export function useVault(): VaultContextValue {
  const context = useContext(VaultContext);
  if (!context) throw new Error('useVault must be used within a VaultProvider');
  return context;
}
