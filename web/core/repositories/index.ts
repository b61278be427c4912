// What the screens, the import and the sync code read the vault through.
export { closeDatabase, getDatabase } from '../database/handle';
export * from '../crypto/errors';
export * from './enums';
export * from './types';
export { decryptBatch, decryptRecord, decryptText, encryptRecord, encryptText } from './itemCrypto';
export * as VaultRepository from './vaults';
export * as CredentialRepository from './credentials';
export * as DocumentRepository from './documents';
export * as NoteRepository from './notes';
export * as MessageRepository from './messages';
export * as EmergencyCardRepository from './emergencyCards';
export * as RecordRepository from './records';
