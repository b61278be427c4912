// The texts a failed backup opening or import shows, and the two errors of a refused import.

import { BackupError } from '../crypto/errors';

export { BackupError } from '../crypto/errors';

export const INVALID_FORMAT_TEXT = 'Invalid backup file format';
export const NOT_A_BACKUP_TEXT = 'Not a valid Bryndlemar backup file';
export const NO_LONGER_AVAILABLE_TEXT = 'This backup is no longer available. Open it again.';
export const NOTHING_TO_IMPORT_TEXT = 'Nothing to import.';
export const DIFFERENT_VAULT_TEXT = 'This backup is from a different vault.';
export const NEWER_FORMAT_TEXT = 'This backup was made by a newer version of Bryndlemar. Please update Bryndlemar to open it.';
export const WRONG_PASSPHRASE_TEXT = 'Incorrect backup passphrase';
export const CORRUPTED_TEXT = 'Backup data is corrupted';
export const DAMAGED_TEXT = 'This backup file is damaged or incomplete, so nothing was restored.';
export const WRONG_COUNT_TEXT = 'The imported copy had the wrong number of items, so nothing was changed.';
export const CANCELLED_TEXT = 'Restore cancelled. Nothing was changed.';

export function unsupportedVersion(version: number): BackupError {
  return new BackupError(`Backup version ${version} is not supported. Please update Bryndlemar.`, 'unsupported_version');
}

export function damaged(cause?: unknown): BackupError {
  return new BackupError(DAMAGED_TEXT, 'corrupt', cause);
}

export function invalidFormat(cause?: unknown): BackupError {
  return new BackupError(INVALID_FORMAT_TEXT, 'invalid_format', cause);
}

export class DesktopImportOlderError extends Error {
  readonly desktopBackupCreatedAt: string;
  constructor(desktopBackupCreatedAt: string) {
    super('This backup is older than the desktop copy.');
    this.name = 'DesktopImportOlderError';
    this.desktopBackupCreatedAt = desktopBackupCreatedAt;
  }
}

export class DesktopImportClashError extends Error {
  constructor(cause?: unknown) {
    super('This backup holds items that are already in another vault on this computer.', cause === undefined ? undefined : { cause });
    this.name = 'DesktopImportClashError';
  }
}

/** The message of any failure: an Error's, a host error object's, or the value as text. */
export function messageOf(failure: unknown): string {
  if (failure instanceof Error) return failure.message;
  if (typeof failure === 'object' && failure !== null && typeof (failure as { message?: unknown }).message === 'string') {
    return (failure as { message: string }).message;
  }
  return String(failure);
}
