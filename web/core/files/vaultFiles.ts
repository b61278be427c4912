// Names and references of stored vault files. On the desktop a file column holds the stored file's
// text itself, written through a staged file that the row names.

import { VaultFilePathError } from '../crypto/errors';
import { StagedFileRef } from '../host/stagedFileRef';
import { getInfoAsync, makeDirectoryAsync } from './fileLayer';
import { VAULT_FILES_DIRECTORY } from './roots';

/** A letter or digit, then letters, digits, "_" or "-", dot-separated parts of the same, and ".enc". */
export const VAULT_FILE_NAME_PATTERN = /^[A-Za-z0-9][A-Za-z0-9_-]*(?:\.[A-Za-z0-9_-]+)*\.enc$/;
const FOLDER_MARK = '/vault-files/';

function notAVaultFile(value: unknown): VaultFilePathError {
  const shown =
    typeof value === 'string' ? JSON.stringify(value.slice(0, 200)) : value === null ? 'null' : Array.isArray(value) ? 'array' : typeof value;
  return new VaultFilePathError(`Not a vault file: ${shown}`);
}

// A percent-encoded name is checked as it decodes, so "%2F" or "%2E%2E" cannot pass as a name.
function decodedName(name: string): string | null {
  try {
    return decodeURIComponent(name);
  } catch {
    return null;
  }
}

export function vaultFilesDirectory(): string {
  return VAULT_FILES_DIRECTORY;
}

export function toStoredVaultFilePath(name: string): string {
  if (typeof name !== 'string' || !VAULT_FILE_NAME_PATTERN.test(name)) throw notAVaultFile(name);
  return VAULT_FILES_DIRECTORY + name;
}

/** The vault-files URI of a stored reference: a full URI, "vault-files/<name>" or a bare name. */
export function resolveVaultFilePath(reference: unknown): string {
  if (typeof reference !== 'string' || reference === '') throw notAVaultFile(reference);
  if (reference.split('/').some((segment) => segment === '..' || segment === '.')) throw notAVaultFile(reference);
  const mark = reference.lastIndexOf(FOLDER_MARK);
  let name = reference;
  if (mark >= 0) name = reference.slice(mark + FOLDER_MARK.length);
  else if (reference.startsWith('vault-files/')) name = reference.slice('vault-files/'.length);
  const decoded = decodedName(name);
  if (decoded === null || !VAULT_FILE_NAME_PATTERN.test(decoded)) throw notAVaultFile(reference);
  return VAULT_FILES_DIRECTORY + name;
}

export function tryResolveVaultFilePath(reference: unknown): string | null {
  if (reference === null || reference === undefined) return null;
  try {
    return resolveVaultFilePath(reference);
  } catch {
    return null;
  }
}

export async function ensureVaultFilesDirectory(): Promise<void> {
  const info = await getInfoAsync(VAULT_FILES_DIRECTORY);
  if (!info.exists) await makeDirectoryAsync(VAULT_FILES_DIRECTORY);
}

/** The stored file's text: on the desktop the file column already holds it. */
export function readStoredFile(value: string): string {
  return value;
}

/** The SQL parameter that makes the host bind the staged file of a stored reference. */
export function rowValueAfterStaging(reference: string): StagedFileRef {
  const uri = resolveVaultFilePath(reference);
  return new StagedFileRef(decodeURIComponent(uri.slice(VAULT_FILES_DIRECTORY.length)));
}
