import { NotFoundError } from '../crypto/errors';
import { getDatabase } from '../database/handle';
import { readStoredFile } from '../files/vaultFiles';
import { decryptBatch, decryptText, withDataKey } from './itemCrypto';
import type { Document, ListResult } from './types';

interface DocumentRow {
  id: string;
  vault_id: string;
  label: string;
  category: string;
  file_name: string;
  file_type: string;
  file_size: number;
  notes_encrypted: string | null;
  expires_on_encrypted: string | null;
  created_at: string;
  updated_at: string;
}

// The stored file stays out of the list: it is the whole encrypted file, read only when opened.
const LIST_COLUMNS =
  'id, vault_id, label, category, file_name, file_type, file_size, notes_encrypted, expires_on_encrypted, created_at, updated_at';

async function toDocument(row: DocumentRow): Promise<Document> {
  const document: Document = {
    id: row.id,
    vaultId: row.vault_id,
    label: row.label,
    category: row.category,
    fileName: row.file_name,
    fileType: row.file_type,
    fileSize: row.file_size,
    createdAt: row.created_at,
    updatedAt: row.updated_at,
  };
  const notes = row.notes_encrypted;
  const expiresOn = row.expires_on_encrypted;
  // A document with neither needs no key, so it lists even while locked.
  if (notes || expiresOn) {
    await withDataKey(async (key) => {
      if (notes) document.notes = await decryptText(key, notes);
      if (expiresOn) document.expiresOn = await decryptText(key, expiresOn);
    });
  }
  return document;
}

export async function getDocumentsByVault(vaultId: string): Promise<ListResult<Document>> {
  const db = await getDatabase();
  const rows = await db.getAllAsync<DocumentRow>(`SELECT ${LIST_COLUMNS} FROM documents WHERE vault_id = ? ORDER BY updated_at DESC`, vaultId);
  return decryptBatch(rows, toDocument);
}

/** The document's file as standard base64 of its bytes. */
export async function readDocumentFile(documentId: string): Promise<string> {
  const db = await getDatabase();
  const row = await db.getFirstAsync<{ encrypted_file_path: string }>('SELECT encrypted_file_path FROM documents WHERE id = ?', documentId);
  if (!row) throw new NotFoundError('Document not found', documentId);
  return withDataKey((key) => decryptText(key, readStoredFile(row.encrypted_file_path)));
}
