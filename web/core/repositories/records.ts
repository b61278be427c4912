import { getDatabase } from '../database/handle';
import { isRecordKind, type RecordKind } from './enums';
import { decryptBatch, decryptRecord, withDataKey } from './itemCrypto';
import type { ItemRecord, ListResult } from './types';

interface RecordRow {
  id: string;
  vault_id: string;
  kind: RecordKind;
  label: string;
  category: string | null;
  encrypted_data: string;
  created_at: string;
  updated_at: string;
}

async function toRecord(row: RecordRow): Promise<ItemRecord> {
  const data = await withDataKey((key) => decryptRecord(key, row.encrypted_data));
  const record: ItemRecord = {
    id: row.id,
    vaultId: row.vault_id,
    kind: row.kind,
    label: row.label,
    data,
    createdAt: row.created_at,
    updatedAt: row.updated_at,
  };
  if (row.category !== null) record.category = row.category;
  return record;
}

/** The vault's records of one kind, or of every kind when none is given. */
export async function getRecordsByVault(vaultId: string, kind?: RecordKind): Promise<ListResult<ItemRecord>> {
  if (kind !== undefined && !isRecordKind(kind)) throw new Error(`Unknown record kind: ${String(kind)}`);
  const db = await getDatabase();
  const rows =
    kind === undefined
      ? await db.getAllAsync<RecordRow>('SELECT * FROM records WHERE vault_id = ? ORDER BY updated_at DESC', vaultId)
      : await db.getAllAsync<RecordRow>('SELECT * FROM records WHERE vault_id = ? AND kind = ? ORDER BY updated_at DESC', vaultId, kind);
  return decryptBatch(rows, toRecord);
}
