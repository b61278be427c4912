// Loads the whole open vault through the item repositories. Every section is read at once; the
// newest load wins, and a lock or a change of vault drops any load still running.
import { useCallback, useEffect, useRef, useState } from 'react';

import { RECORD_KINDS } from '../../core/repositories/enums';
import { CredentialRepository, DocumentRepository, EmergencyCardRepository, MessageRepository, NoteRepository, RecordRepository } from '../../core/repositories';
import type { ListResult } from '../../core/repositories/types';
import { useVault } from '../../core/vault';
import { credentialItem, documentItem, emergencyItem, messageItem, noteItem, recordItem, sortItems, type DesktopItem, type SectionId } from '../items/model';
import { EMPTY_VAULT_DATA, type DesktopVaultData } from './model';

export interface DesktopVault {
  data: DesktopVaultData;
  loading: boolean;
  reload: () => void;
}

function readSections(vaultId: string): { data: DesktopVaultData; done: Promise<unknown> } {
  const data: DesktopVaultData = { items: {}, failed: {} };
  const list = <T>(section: SectionId, read: Promise<ListResult<T>>, build: (value: T) => DesktopItem, keepEmpty: boolean) =>
    read.then((result) => {
      const items = sortItems(result.items.map(build));
      if (items.length > 0 || keepEmpty) data.items[section] = items;
      if (result.undecryptableCount > 0) data.failed[section] = result.undecryptableCount;
    });
  const reads: Promise<unknown>[] = [
    list('passwords', CredentialRepository.getCredentialsByVault(vaultId), credentialItem, true),
    list('documents', DocumentRepository.getDocumentsByVault(vaultId), documentItem, true),
    list('notes', NoteRepository.getNotesByVault(vaultId), noteItem, true),
    list('messages', MessageRepository.getMessagesByVault(vaultId), messageItem, true),
    EmergencyCardRepository.getEmergencyCardByVault(vaultId).then((card) => {
      if (card) data.items.emergency = [emergencyItem(card)];
    }),
    ...RECORD_KINDS.map((kind) => list(kind, RecordRepository.getRecordsByVault(vaultId, kind), recordItem, false)),
  ];
  // A read that fails leaves its own section out; the others show.
  return { data, done: Promise.allSettled(reads) };
}

export function useDesktopVault(): DesktopVault {
  const { vault, isLocked } = useVault();
  const [data, setData] = useState<DesktopVaultData>(EMPTY_VAULT_DATA);
  const [loading, setLoading] = useState(true);
  const loads = useRef(0);
  const open = useRef<{ vaultId: string | null; isLocked: boolean }>({ vaultId: null, isLocked: true });
  open.current = { vaultId: vault?.id ?? null, isLocked };

  const reload = useCallback(() => {
    const { vaultId, isLocked: locked } = open.current;
    if (locked || vaultId === null) return;
    const load = ++loads.current;
    setLoading(true);
    const { data: next, done } = readSections(vaultId);
    void done.then(() => {
      if (loads.current !== load) return;
      setData(next);
      setLoading(false);
    });
  }, []);

  const vaultId = vault?.id ?? null;
  useEffect(() => {
    if (isLocked || vaultId === null) {
      loads.current += 1;
      setData(EMPTY_VAULT_DATA);
      setLoading(true);
      return;
    }
    reload();
  }, [isLocked, vaultId, reload]);

  return { data, loading, reload };
}
