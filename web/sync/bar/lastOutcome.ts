// The sync bar's last successful outcome of a vault, kept in local storage across restarts.

import AsyncStorage from '@react-native-async-storage/async-storage';

export interface LastOutcome {
  /** When it ended, in milliseconds. */
  at: number;
  changed: number;
  waiting: number;
}

export const LAST_OUTCOME_PREFIX = 'bd-desktop-sync:';

const isCount = (value: unknown): value is number => typeof value === 'number' && Number.isFinite(value) && value >= 0;

/** The stored outcome, or null when there is none or it cannot be read. */
export async function readLastOutcome(vaultId: string): Promise<LastOutcome | null> {
  try {
    const text = await AsyncStorage.getItem(`${LAST_OUTCOME_PREFIX}${vaultId}`);
    if (text === null) return null;
    const value = JSON.parse(text) as Partial<LastOutcome> | null;
    if (!value || !isCount(value.at) || !isCount(value.changed) || !isCount(value.waiting)) return null;
    return { at: value.at, changed: value.changed, waiting: value.waiting };
  } catch {
    return null;
  }
}

export async function writeLastOutcome(vaultId: string, outcome: LastOutcome): Promise<void> {
  try {
    await AsyncStorage.setItem(`${LAST_OUTCOME_PREFIX}${vaultId}`, JSON.stringify(outcome));
  } catch {
    // The bar still shows it; only a restart forgets it.
  }
}
