import { NotFoundError } from '../crypto/errors';
import { getDatabase } from '../database/handle';
import { readStoredFile } from '../files/vaultFiles';
import { decryptBatch, decryptText, withDataKey } from './itemCrypto';
import type { ListResult, Message } from './types';

interface MessageRow {
  id: string;
  vault_id: string;
  label: string;
  recipient: string | null;
  category: string;
  media_type: string;
  file_name: string;
  file_type: string;
  file_size: number;
  duration: number | null;
  notes_encrypted: string | null;
  open_on_encrypted: string | null;
  created_at: string;
  updated_at: string;
}

// Media, thumbnail and transcript stay out of the list; the media is read only when played.
const LIST_COLUMNS =
  'id, vault_id, label, recipient, category, media_type, file_name, file_type, file_size, duration, notes_encrypted, open_on_encrypted, created_at, updated_at';

async function toMessage(row: MessageRow): Promise<Message> {
  const message: Message = {
    id: row.id,
    vaultId: row.vault_id,
    label: row.label,
    recipient: row.recipient,
    category: row.category,
    mediaType: row.media_type as Message['mediaType'],
    fileName: row.file_name,
    fileType: row.file_type,
    fileSize: row.file_size,
    duration: row.duration,
    createdAt: row.created_at,
    updatedAt: row.updated_at,
  };
  const notes = row.notes_encrypted;
  const openOn = row.open_on_encrypted;
  if (notes || openOn) {
    await withDataKey(async (key) => {
      if (notes) message.notes = await decryptText(key, notes);
      if (openOn) message.openOn = await decryptText(key, openOn);
    });
  }
  return message;
}

export async function getMessagesByVault(vaultId: string): Promise<ListResult<Message>> {
  const db = await getDatabase();
  const rows = await db.getAllAsync<MessageRow>(`SELECT ${LIST_COLUMNS} FROM messages WHERE vault_id = ? ORDER BY updated_at DESC`, vaultId);
  return decryptBatch(rows, toMessage);
}

/** The message's audio or video file as standard base64 of its bytes. */
export async function readMessageFile(messageId: string): Promise<string> {
  const db = await getDatabase();
  const row = await db.getFirstAsync<{ encrypted_file_path: string }>('SELECT encrypted_file_path FROM messages WHERE id = ?', messageId);
  if (!row) throw new NotFoundError('Message not found', messageId);
  return withDataKey((key) => decryptText(key, readStoredFile(row.encrypted_file_path)));
}
