import { getDatabase } from '../database/handle';
import { isAfterDeathWish, isPasskeyLocation } from './enums';
import { decryptBatch, decryptRecord, withDataKey } from './itemCrypto';
import type { Credential, ListResult } from './types';

interface CredentialRow {
  id: string;
  vault_id: string;
  label: string;
  category: string;
  encrypted_data: string;
  created_at: string;
  updated_at: string;
}

// Secret fields taken as the phone stored them.
const STORED_AS_IS = [
  'username',
  'password',
  'url',
  'securityQuestions',
  'twoFactorInfo',
  'totpSecret',
  'totpAlgorithm',
  'totpDigits',
  'totpPeriod',
  'totpIssuer',
  'totpUnsupported',
  'backupCodes',
  'notes',
] as const;

// Fields that are left out when empty.
const ABSENT_WHEN_EMPTY = ['backupCodesLocation', 'afterDeathWishNote', 'recoveryPhone', 'recoveryEmail'] as const;

function isPlainObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

/** Keeps members with a non-blank (trimmed) text or any other non-null value; none left is no estate. */
export function cleanEstate(value: unknown): Record<string, unknown> | undefined {
  if (!isPlainObject(value)) return undefined;
  const kept: Record<string, unknown> = {};
  for (const [name, member] of Object.entries(value)) {
    if (typeof member === 'string') {
      const trimmed = member.trim();
      if (trimmed !== '') kept[name] = trimmed;
    } else if (member !== null && member !== undefined) {
      kept[name] = member;
    }
  }
  return Object.keys(kept).length > 0 ? kept : undefined;
}

function toCredential(row: CredentialRow, secret: Record<string, unknown>): Credential {
  const credential: Credential = {
    id: row.id,
    vaultId: row.vault_id,
    label: row.label,
    category: row.category,
    createdAt: row.created_at,
    updatedAt: row.updated_at,
  };
  const fields = credential as unknown as Record<string, unknown>;
  for (const name of STORED_AS_IS) if (secret[name] !== undefined) fields[name] = secret[name];
  if (isPasskeyLocation(secret.passkeyStoredIn)) credential.passkeyStoredIn = secret.passkeyStoredIn;
  if (isAfterDeathWish(secret.afterDeathWish)) credential.afterDeathWish = secret.afterDeathWish;
  for (const name of ABSENT_WHEN_EMPTY) if (secret[name]) fields[name] = secret[name];
  const estate = cleanEstate(secret.estate);
  if (estate) credential.estate = estate;
  return credential;
}

export async function getCredentialsByVault(vaultId: string): Promise<ListResult<Credential>> {
  const db = await getDatabase();
  const rows = await db.getAllAsync<CredentialRow>(
    'SELECT id, vault_id, label, category, encrypted_data, created_at, updated_at FROM credentials WHERE vault_id = ? ORDER BY updated_at DESC',
    vaultId,
  );
  return decryptBatch(rows, (row) => withDataKey(async (key) => toCredential(row, await decryptRecord(key, row.encrypted_data))));
}
