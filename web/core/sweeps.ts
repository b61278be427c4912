// Clean-ups the root layout starts when the page loads. Each catches its own failures.

import AsyncStorage from '@react-native-async-storage/async-storage';

import { getDatabase } from './database/handle';

const AUTOFILL_KEY = /^vaultpref:(.+):autofill\.[^:]*$/;

/** Temporary plaintext copies; the desktop page keeps none on disk, so there is nothing to remove. */
export function sweepPlaintextLeftovers(): number {
  return 0;
}

/** Removes autofill preferences of vaults that are no longer in the desktop copy. */
export async function sweepOrphanAutofillIndexes(): Promise<void> {
  try {
    const db = await getDatabase();
    const known = new Set((await db.getAllAsync<{ id: string }>('SELECT id FROM vaults')).map((row) => row.id));
    const orphans = (await AsyncStorage.getAllKeys()).filter((key) => {
      const match = AUTOFILL_KEY.exec(key);
      return match !== null && !known.has(match[1] as string);
    });
    if (orphans.length > 0) await AsyncStorage.multiRemove(orphans);
  } catch {
    // A missing database or storage leaves the preferences for the next start.
  }
}
