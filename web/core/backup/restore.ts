// Opening a backup of any version: the first bytes decide between the version-4 stream and the
// single JSON object of versions 1 to 3, which is read whole and decrypted as one blob.

import { toByteArray } from '../crypto/encoding';
import { BackupError } from '../crypto/errors';
import { decrypt, deriveKey, wipe } from '../crypto/primitives';
import { prepareForReading, readAsStringAsync } from '../files/fileLayer';
import { CORRUPTED_TEXT, invalidFormat, NOT_A_BACKUP_TEXT, unsupportedVersion, WRONG_PASSPHRASE_TEXT } from './errors';
import { attachStream, BACKUP_MAGIC, MAX_SUPPORTED_BACKUP_VERSION, STREAM_BACKUP_VERSION, validateManifest, type BackupManifest } from './manifest';
import { openStreamBackup, peekBackupVersion } from './stream';

function isObject(value: unknown): value is { [key: string]: unknown } {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

async function openStream(uri: string, passphrase: string): Promise<BackupManifest> {
  const { manifest, source } = await openStreamBackup(uri, passphrase);
  try {
    const checked = validateManifest(manifest);
    attachStream(checked, source);
    return checked;
  } catch (error) {
    source.dispose();
    throw error;
  }
}

async function openContainer(uri: string, passphrase: string): Promise<BackupManifest> {
  // Failures of the host's reads pass on as the host sent them.
  const text = await readAsStringAsync(uri);
  let container: unknown;
  try {
    container = JSON.parse(text);
  } catch (error) {
    throw invalidFormat(error);
  }
  if (!isObject(container) || container.magic !== BACKUP_MAGIC) throw new BackupError(NOT_A_BACKUP_TEXT, 'invalid_format');
  const { version, salt, payload } = container;
  if (typeof version === 'number' && version > MAX_SUPPORTED_BACKUP_VERSION) throw unsupportedVersion(version);
  if (typeof version !== 'number' || version >= STREAM_BACKUP_VERSION || typeof salt !== 'string' || typeof payload !== 'string') {
    throw invalidFormat();
  }
  const { key } = await deriveKey(passphrase, toByteArray(salt));
  let plaintext: string;
  try {
    plaintext = await decrypt(payload, key);
  } catch (error) {
    throw new BackupError(WRONG_PASSPHRASE_TEXT, 'wrong_passphrase', error);
  } finally {
    wipe(key);
  }
  let manifest: unknown;
  try {
    manifest = JSON.parse(plaintext);
  } catch (error) {
    throw new BackupError(CORRUPTED_TEXT, 'corrupt', error);
  }
  return validateManifest(manifest);
}

// The host refusing a read of the picked file (it changed after it was picked) says what to do
// about it; it is not a damaged backup.
function isHostRefusal(error: unknown): boolean {
  return typeof error === 'object' && error !== null && (error as { code?: unknown }).code === 'import';
}

/** Opens a backup and returns its checked manifest; a version-4 manifest carries its open stream. */
export async function restoreBackup(uri: string, passphrase: string): Promise<BackupManifest> {
  let readable: string;
  try {
    readable = await prepareForReading(uri);
  } catch (error) {
    throw invalidFormat(error);
  }
  let version: number | null;
  try {
    version = await peekBackupVersion(readable);
  } catch (error) {
    throw isHostRefusal(error) ? error : invalidFormat(error);
  }
  if (version !== null && version > MAX_SUPPORTED_BACKUP_VERSION) throw unsupportedVersion(version);
  if (version === STREAM_BACKUP_VERSION) return openStream(readable, passphrase);
  return openContainer(readable, passphrase);
}
