import { getDatabase } from '../database/handle';
import { decryptBatch, decryptText, withDataKey } from './itemCrypto';
import type { ListResult, Note } from './types';

interface NoteRow {
  id: string;
  vault_id: string;
  title: string;
  encrypted_body: string;
  category: string | null;
  created_at: string;
  updated_at: string;
}

async function toNote(row: NoteRow): Promise<Note> {
  const body = await withDataKey((key) => decryptText(key, row.encrypted_body));
  const note: Note = { id: row.id, vaultId: row.vault_id, title: row.title, body, createdAt: row.created_at, updatedAt: row.updated_at };
  if (row.category !== null) note.category = row.category;
  return note;
}

export async function getNotesByVault(vaultId: string): Promise<ListResult<Note>> {
  const db = await getDatabase();
  const rows = await db.getAllAsync<NoteRow>('SELECT * FROM notes WHERE vault_id = ? ORDER BY updated_at DESC', vaultId);
  return decryptBatch(rows, toNote);
}
