// The master-password unlock: derive the password key, unwrap the data key, check the vault check
// text, and only then hand the key to the holder.

import { toByteArray } from '../crypto/encoding';
import { CryptoError, InvalidPasswordError, VaultLockedError } from '../crypto/errors';
import { decrypt, deriveKey, wipe } from '../crypto/primitives';
import { getLockEpoch, setDEK } from '../dataKey/holder';
import { unwrapDEK } from '../dataKey/unwrap';
import { VAULT_CHECK_TEXT } from '../protocol/labels';
import type { Vault } from '../repositories/types';

const DEK_BYTES = 32;

/**
 * Unlocks the vault with its master password; on success the data key is held. A wrong password
 * is InvalidPasswordError. A lock or switch that happens while the key is derived wins: the vault
 * stays locked and the unlock fails with VaultLockedError.
 */
export async function unlockVault(vault: Pick<Vault, 'salt' | 'wrappedDek' | 'verificationToken'>, password: string): Promise<void> {
  const epoch = getLockEpoch();
  const { key: passwordKey } = await deriveKey(password, toByteArray(vault.salt));
  let dataKey: Uint8Array;
  try {
    dataKey = await unwrapDEK(vault.wrappedDek, passwordKey);
  } catch (error) {
    if (error instanceof CryptoError) throw new InvalidPasswordError();
    throw error;
  } finally {
    wipe(passwordKey);
  }
  await holdIfItOpens(vault, dataKey, epoch);
}

/**
 * Holds a data key that was just opened another way (from the sync folder's envelope) once it opens
 * this vault's check text; the holder owns it from then on. Fails as unlockVault does after its
 * unwrap, and zeroes the key whenever it is not held.
 */
export async function unlockVaultWithKey(vault: Pick<Vault, 'verificationToken'>, dataKey: Uint8Array): Promise<void> {
  await holdIfItOpens(vault, dataKey, getLockEpoch());
}

async function holdIfItOpens(vault: Pick<Vault, 'verificationToken'>, dataKey: Uint8Array, epoch: number): Promise<void> {
  try {
    // A key of another length could pass the check as a shorter AES key and fail only later.
    if (dataKey.length !== DEK_BYTES) throw new CryptoError(`Invalid DEK length: expected ${DEK_BYTES}, got ${dataKey.length}`);
    if ((await decrypt(vault.verificationToken, dataKey)) !== VAULT_CHECK_TEXT) throw new Error('Verification failed');
    if (getLockEpoch() !== epoch) throw new VaultLockedError('The vault was locked while it was being unlocked.');
    setDEK(dataKey);
  } catch (error) {
    wipe(dataKey);
    throw error;
  }
}
