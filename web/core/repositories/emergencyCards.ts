import { getDatabase } from '../database/handle';
import { decryptRecord, withDataKey } from './itemCrypto';
import type { EmergencyCard } from './types';

interface CardRow {
  id: string;
  vault_id: string;
  encrypted_data: string;
  created_at: string;
  updated_at: string;
}

/** The vault's one card, or null; a card that does not open fails the call. */
export async function getEmergencyCardByVault(vaultId: string): Promise<EmergencyCard | null> {
  const db = await getDatabase();
  const row = await db.getFirstAsync<CardRow>('SELECT * FROM emergency_cards WHERE vault_id = ?', vaultId);
  if (!row) return null;
  const fields = await withDataKey((key) => decryptRecord(key, row.encrypted_data));
  // The row's identity and times win over members of the same name inside the card.
  const { id: _id, vaultId: _vaultId, createdAt: _createdAt, updatedAt: _updatedAt, ...card } = fields;
  return { id: row.id, vaultId: row.vault_id, ...card, createdAt: row.created_at, updatedAt: row.updated_at };
}
