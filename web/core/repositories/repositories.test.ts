import AsyncStorage from '@react-native-async-storage/async-storage';
import { Buffer } from 'node:buffer';

import { useFakeHost } from '../../test/fakeHost';
import { seedVaults, type SeedRow } from '../../test/seedVault';
import {
  credentialRow,
  documentRow,
  emergencyCardRow,
  makeVault,
  messageRow,
  noteRow,
  recordRow,
  sealRecord,
  sealText,
} from '../../test/vaultFixture';
import { toByteArray } from '../crypto/encoding';
import { setDEK, wipeDEK } from '../dataKey/holder';
import { desktopImportCommands } from '../database/desktopDatabase';
import {
  CredentialRepository,
  DocumentRepository,
  EmergencyCardRepository,
  MessageRepository,
  NoteRepository,
  RecordRepository,
  VaultRepository,
} from './index';

jest.mock('../host/ipc', () => jest.requireActual('../../test/fakeHost').fakeIpc);

const host = useFakeHost();
const SALT = new Uint8Array(32).fill(1);
const vault = makeVault({ salt: SALT, name: 'Home', createdAt: '2026-01-01T00:00:00.000Z' });
const at = (minute: number) => ({ updated_at: `2026-02-01T00:${String(minute).padStart(2, '0')}:00.000Z` });

function unlock(): void {
  setDEK(vault.dek.slice());
}

// A sealed value with one byte changed, as damage on disk would leave it.
function damaged(blob: string): string {
  const bytes = Buffer.from(blob, 'base64');
  bytes[20] = (bytes[20] as number) ^ 0x01;
  return bytes.toString('base64');
}

async function seed(...rows: SeedRow[]): Promise<void> {
  await seedVaults([vault], rows);
}

afterEach(() => wipeDEK());

describe('credential list', () => {
  it('decodes the secret fields, filters unknown names and blank values, newest change first', async () => {
    await seed(
      {
        table: 'credentials',
        row: credentialRow(
          vault,
          {
            username: 'ann',
            password: 'pw1',
            url: 'https://example.org',
            securityQuestions: 'Q: pet\nA: Rex',
            totpDigits: 6,
            passkeyStoredIn: 'bogus',
            afterDeathWish: 'memorialise',
            recoveryEmail: '',
            recoveryPhone: '+44 1',
            estate: { executor: '   ', note: ' keep ', shares: 2, missing: null },
          },
          { label: 'Bank', ...at(1) },
        ),
      },
      { table: 'credentials', row: credentialRow(vault, { username: 'bob', estate: { a: ' ', b: null } }, { label: 'Mail', ...at(2) }) },
    );
    unlock();
    const { items, undecryptableCount } = await CredentialRepository.getCredentialsByVault(vault.id);
    expect(undecryptableCount).toBe(0);
    expect(items.map((c) => c.label)).toEqual(['Mail', 'Bank']);
    expect(items[0]).not.toHaveProperty('estate');
    expect(items[1]).toMatchObject({
      vaultId: vault.id,
      username: 'ann',
      password: 'pw1',
      securityQuestions: 'Q: pet\nA: Rex',
      totpDigits: 6,
      afterDeathWish: 'memorialise',
      recoveryPhone: '+44 1',
      estate: { note: 'keep', shares: 2 },
    });
    expect(items[1]).not.toHaveProperty('passkeyStoredIn');
    expect(items[1]).not.toHaveProperty('recoveryEmail');
  });

  it('counts rows that do not open and still lists the others in order', async () => {
    const good = credentialRow(vault, { username: 'kept' }, { label: 'Kept', ...at(1) });
    const changed = credentialRow(vault, { username: 'x' }, { label: 'Changed', ...at(2) });
    changed.encrypted_data = damaged(changed.encrypted_data as string);
    const otherKey = credentialRow(vault, {}, { label: 'Other key', ...at(3), encrypted_data: sealRecord(new Uint8Array(32).fill(9), {}) });
    const notJson = credentialRow(vault, {}, { label: 'Not JSON', ...at(4), encrypted_data: sealText(vault.dek, 'plain text') });
    const notObject = credentialRow(vault, {}, { label: 'A list', ...at(5), encrypted_data: sealRecord(vault.dek, [1, 2]) });
    const later = credentialRow(vault, { username: 'also kept' }, { label: 'Later', ...at(6) });
    await seed(...[good, changed, otherKey, notJson, notObject, later].map((row) => ({ table: 'credentials', row })));
    unlock();
    const { items, undecryptableCount } = await CredentialRepository.getCredentialsByVault(vault.id);
    expect(items.map((c) => c.label)).toEqual(['Later', 'Kept']);
    expect(undecryptableCount).toBe(4);
  });
});

describe('lists while locked', () => {
  it('fail as a whole where rows need the key, never counting them as damaged', async () => {
    await seed(
      { table: 'credentials', row: credentialRow(vault, { username: 'a' }) },
      { table: 'notes', row: noteRow(vault, 'body') },
      { table: 'records', row: recordRow(vault, 'pet_care', { petName: 'Rex' }) },
      { table: 'documents', row: documentRow(vault, new Uint8Array([1]), { notes: 'n' }) },
    );
    for (const list of [
      CredentialRepository.getCredentialsByVault(vault.id),
      NoteRepository.getNotesByVault(vault.id),
      RecordRepository.getRecordsByVault(vault.id, 'pet_care'),
      DocumentRepository.getDocumentsByVault(vault.id),
    ]) {
      await expect(list).rejects.toMatchObject({ name: 'VaultLockedError' });
    }
  });

  it('fail as a whole when the lock comes while the rows are being opened', async () => {
    await seed(...Array.from({ length: 100 }, (_, i) => ({ table: 'credentials' as const, row: credentialRow(vault, { username: `u${i}` }) })));
    unlock();
    // The lock lands as the first row is being opened.
    const subtle = globalThis.crypto.subtle;
    const original = subtle.decrypt.bind(subtle);
    const opening = jest.spyOn(subtle, 'decrypt').mockImplementation((...args: Parameters<SubtleCrypto['decrypt']>) => {
      if (opening.mock.calls.length === 1) wipeDEK();
      return original(...args);
    });
    try {
      await expect(CredentialRepository.getCredentialsByVault(vault.id)).rejects.toMatchObject({ name: 'VaultLockedError' });
    } finally {
      opening.mockRestore();
    }
  });

  it('still list documents and messages that have nothing encrypted but their files', async () => {
    await seed({ table: 'documents', row: documentRow(vault, new Uint8Array([1])) }, { table: 'messages', row: messageRow(vault, new Uint8Array([2])) });
    await expect(DocumentRepository.getDocumentsByVault(vault.id)).resolves.toMatchObject({ undecryptableCount: 0, items: [{ label: 'Passport' }] });
    await expect(MessageRepository.getMessagesByVault(vault.id)).resolves.toMatchObject({ undecryptableCount: 0, items: [{ label: 'For Sam' }] });
  });
});

describe('documents and messages', () => {
  const file = Uint8Array.from({ length: 3000 }, (_, i) => (i * 7) & 0xff);
  const media = Uint8Array.from({ length: 5000 }, (_, i) => (i * 13) & 0xff);

  it('list their fields without carrying the stored files, and open a file by id', async () => {
    const doc = documentRow(vault, file, { notes: 'renew soon', expiresOn: '2030-05-01' });
    const message = messageRow(vault, media, { notes: 'for later', openOn: '2040-01-01', thumbnail: new Uint8Array([5]) });
    await seed({ table: 'documents', row: doc }, { table: 'messages', row: message });
    unlock();

    const documents = await DocumentRepository.getDocumentsByVault(vault.id);
    expect(documents.items).toEqual([
      {
        id: doc.id,
        vaultId: vault.id,
        label: 'Passport',
        category: 'identity',
        fileName: 'passport.pdf',
        fileType: 'application/pdf',
        fileSize: 3000,
        notes: 'renew soon',
        expiresOn: '2030-05-01',
        createdAt: doc.created_at,
        updatedAt: doc.updated_at,
      },
    ]);
    const messages = await MessageRepository.getMessagesByVault(vault.id);
    expect(messages.items[0]).toMatchObject({ recipient: 'Sam', mediaType: 'audio', duration: 42, notes: 'for later', openOn: '2040-01-01' });
    const listQueries = host.calls.filter((c) => c.cmd === 'db_all').map((c) => (c.args as { sql: string }).sql);
    for (const sql of listQueries) expect(sql).not.toMatch(/encrypted_file_path|thumbnail_encrypted_path|\*/);

    expect(toByteArray(await DocumentRepository.readDocumentFile(doc.id as string))).toEqual(file);
    expect(toByteArray(await MessageRepository.readMessageFile(message.id as string))).toEqual(media);
  });

  it('fail to open a missing, locked or damaged file with the matching error', async () => {
    const doc = documentRow(vault, file);
    doc.encrypted_file_path = damaged(doc.encrypted_file_path as string);
    await seed({ table: 'documents', row: doc });
    await expect(DocumentRepository.readDocumentFile(doc.id as string)).rejects.toMatchObject({ name: 'VaultLockedError' });
    unlock();
    await expect(DocumentRepository.readDocumentFile('no-such')).rejects.toMatchObject({
      name: 'NotFoundError',
      message: 'Document not found',
      entityId: 'no-such',
    });
    await expect(MessageRepository.readMessageFile('no-such')).rejects.toMatchObject({ message: 'Message not found', entityId: 'no-such' });
    await expect(DocumentRepository.readDocumentFile(doc.id as string)).rejects.toMatchObject({ name: 'CryptoError', message: 'Decryption failed' });
  });
});

describe('notes, records and the emergency card', () => {
  it('decode notes and records, with an absent category left out', async () => {
    await seed(
      { table: 'notes', row: noteRow(vault, 'the body', { category: 'home', ...at(1) }) },
      { table: 'notes', row: noteRow(vault, 'plain', at(2)) },
      { table: 'records', row: recordRow(vault, 'seed_phrase', { words: 'a b c' }, { category: 'crypto' }) },
      { table: 'records', row: recordRow(vault, 'pet_care', { petName: 'Rex', age: 3 }) },
    );
    unlock();
    const notes = await NoteRepository.getNotesByVault(vault.id);
    expect(notes.items.map((n) => [n.body, n.category])).toEqual([
      ['plain', undefined],
      ['the body', 'home'],
    ]);
    expect(notes.items[0]).not.toHaveProperty('category');
    const pets = await RecordRepository.getRecordsByVault(vault.id, 'pet_care');
    expect(pets.items).toEqual([expect.objectContaining({ kind: 'pet_care', data: { petName: 'Rex', age: 3 } })]);
    expect(pets.items[0]).not.toHaveProperty('category');
    const all = await RecordRepository.getRecordsByVault(vault.id);
    expect(all.items.map((r) => r.kind).sort()).toEqual(['pet_care', 'seed_phrase']);
  });

  it('refuses an unknown record kind before asking the host', async () => {
    await expect(RecordRepository.getRecordsByVault(vault.id, 'diary' as never)).rejects.toThrow('Unknown record kind: diary');
    expect(host.calls).toEqual([]);
  });

  it('gives the card with the row identity, or null, and fails on a damaged card', async () => {
    const card = emergencyCardRow(vault, {
      id: 'inner',
      fullName: 'Ann Example',
      bloodType: 'Unknown',
      emergencyContacts: [{ name: 'Bob', phone: '1', relationship: 'brother' }],
    });
    await seed({ table: 'emergency_cards', row: card });
    unlock();
    await expect(EmergencyCardRepository.getEmergencyCardByVault(vault.id)).resolves.toEqual({
      id: card.id,
      vaultId: vault.id,
      fullName: 'Ann Example',
      bloodType: 'Unknown',
      emergencyContacts: [{ name: 'Bob', phone: '1', relationship: 'brother' }],
      createdAt: card.created_at,
      updatedAt: card.updated_at,
    });
    await expect(EmergencyCardRepository.getEmergencyCardByVault('other')).resolves.toBeNull();
    host.writeLive((db) => db.prepare('UPDATE emergency_cards SET encrypted_data = ?').run(damaged(card.encrypted_data as string)));
    await expect(EmergencyCardRepository.getEmergencyCardByVault(vault.id)).rejects.toMatchObject({ name: 'CryptoError' });
  });
});

describe('vaults', () => {
  it('lists the newest vault first and finds one by id', async () => {
    const newer = makeVault({ salt: SALT, name: 'Newer', createdAt: '2026-03-01T00:00:00.000Z' });
    await seedVaults([vault, newer]);
    await expect(VaultRepository.getAllVaults()).resolves.toEqual([
      expect.objectContaining({ id: newer.id, name: 'Newer', biometricEnabled: false }),
      expect.objectContaining({ id: vault.id, salt: vault.salt, wrappedDek: vault.wrappedDek, verificationToken: vault.verificationToken }),
    ]);
    await expect(VaultRepository.getVault(vault.id)).resolves.toMatchObject({ name: 'Home', createdAt: vault.createdAt });
    await expect(VaultRepository.getVault('nope')).rejects.toMatchObject({ name: 'NotFoundError', message: 'Vault not found', entityId: 'nope' });
  });

  it('deletes a vault with its items inside a session and forgets its phone-side preferences', async () => {
    await seed({ table: 'notes', row: noteRow(vault, 'x') });
    await AsyncStorage.multiSet([
      [`vaultpref:${vault.id}:handoff`, '1'],
      [`coverage_dismissed:${vault.id}`, '[]'],
      ['vaultpref:other:handoff', '1'],
    ]);
    await desktopImportCommands.begin(vault.id);
    await expect(VaultRepository.deleteVault('nope')).rejects.toMatchObject({ message: 'Vault not found' });
    await VaultRepository.deleteVault(vault.id);
    expect(host.rows('SELECT count(*) AS n FROM notes')).toEqual([{ n: 0 }]);
    expect(await AsyncStorage.getAllKeys()).toEqual(['vaultpref:other:handoff']);
    await AsyncStorage.clear();
  });
});
