// Backups written by the phone simulator (tools/phone-sim), handed to the fake host as the picked
// file, and checks that a restored vault holds exactly what the simulator put in.

import { createHash } from 'node:crypto';
import { Buffer } from 'node:buffer';

import { makeBackup, type BackupOptions, type ExpectedVault } from '../../tools/phone-sim/src/index';
import { toByteArray } from '../core/crypto/encoding';
import { setDEK, wipeDEK } from '../core/dataKey/holder';
import {
  CredentialRepository,
  DocumentRepository,
  EmergencyCardRepository,
  MessageRepository,
  NoteRepository,
  RecordRepository,
} from '../core/repositories';
import type { FakeHost } from './fakeHost';

export { DEFAULT_PASSPHRASE, FAULTS, makeBackup, writeStreamBackup, SeededRandom } from '../../tools/phone-sim/src/index';
export type { BackupOptions, Expectation, ExpectedVault, JsonObject } from '../../tools/phone-sim/src/index';

/** Writes a backup and makes it the host's picked file. */
export function pickBackup(host: FakeHost, options: BackupOptions) {
  const backup = makeBackup(options);
  host.pickFile(new Uint8Array(backup.bytes));
  return backup;
}

function digest(base64: string): { size: number; sha256: string } {
  const bytes = Buffer.from(toByteArray(base64));
  return { size: bytes.length, sha256: createHash('sha256').update(bytes).digest('hex') };
}

function byId<T extends { id: string }>(items: T[]): Map<string, T> {
  return new Map(items.map((item) => [item.id, item]));
}

/** Every item of the restored vault, decrypted by the page's repositories, against the simulator's. */
export async function expectRestored(vaultId: string, expected: ExpectedVault, skippedIds: string[] = []): Promise<void> {
  setDEK(new Uint8Array(Buffer.from(expected.dek, 'base64')));
  try {
    const credentials = byId((await CredentialRepository.getCredentialsByVault(vaultId)).items);
    expect(credentials.size).toBe(expected.credentials.length);
    for (const want of expected.credentials) {
      const got = credentials.get(want.id);
      expect(got).toMatchObject({ label: want.label, category: want.category, ...want.fields });
    }
    const notes = byId((await NoteRepository.getNotesByVault(vaultId)).items);
    expect(notes.size).toBe(expected.notes.length);
    for (const want of expected.notes) expect(notes.get(want.id)).toMatchObject({ title: want.title, body: want.body });

    const documents = byId((await DocumentRepository.getDocumentsByVault(vaultId)).items);
    const keptDocuments = expected.documents.filter((d) => !skippedIds.includes(d.id));
    expect(documents.size).toBe(keptDocuments.length);
    for (const want of keptDocuments) {
      const got = documents.get(want.id);
      expect(got).toMatchObject({ label: want.label, fileName: want.fileName, notes: want.notes, fileSize: want.file.size });
      expect(got?.expiresOn).toBe(want.expiresOn ?? undefined);
      expect(digest(await DocumentRepository.readDocumentFile(want.id))).toEqual(want.file);
    }

    const messages = byId((await MessageRepository.getMessagesByVault(vaultId)).items);
    expect(messages.size).toBe(expected.messages.length);
    for (const want of expected.messages) {
      expect(messages.get(want.id)).toMatchObject({ label: want.label, recipient: want.recipient, mediaType: want.mediaType, notes: want.notes });
      expect(messages.get(want.id)?.openOn).toBe(want.openOn ?? undefined);
      expect(digest(await MessageRepository.readMessageFile(want.id))).toEqual(want.file);
    }

    const records = byId((await RecordRepository.getRecordsByVault(vaultId)).items);
    expect(records.size).toBe(expected.records.length);
    for (const want of expected.records) expect(records.get(want.id)).toMatchObject({ kind: want.kind, label: want.label, data: want.data });

    const card = await EmergencyCardRepository.getEmergencyCardByVault(vaultId);
    if (expected.emergencyCard === null) expect(card).toBeNull();
    else expect(card).toMatchObject({ fullName: expected.emergencyCard.fullName, bloodType: expected.emergencyCard.bloodType });
  } finally {
    wipeDEK();
  }
}

/** The bytes of a stored file's text (sealed base64 of the file's base64), opened with Node's crypto. */
export function openStoredFile(dekBase64: string, stored: string): { size: number; sha256: string } {
  const { createDecipheriv } = require('node:crypto') as typeof import('node:crypto');
  const blob = Buffer.from(stored, 'base64');
  const decipher = createDecipheriv('aes-256-gcm', Buffer.from(dekBase64, 'base64'), blob.subarray(0, 12));
  decipher.setAuthTag(blob.subarray(blob.length - 16));
  const inner = Buffer.concat([decipher.update(blob.subarray(12, blob.length - 16)), decipher.final()]).toString('utf8');
  return digest(inner);
}
