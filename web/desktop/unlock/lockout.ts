// Wrong master passwords in a row and the wait they impose, kept in the web view's local storage so
// that neither a reload nor a restart of the program resets them. One state for the whole copy.
import AsyncStorage from '@react-native-async-storage/async-storage';

export const LOCKOUT_STORAGE_KEY = 'bryndlemar_lockout_state';

export interface LockoutState {
  /** Wrong passwords since the last successful unlock. */
  attempts: number;
  /** End of the wait in force, in wall-clock milliseconds since the epoch, or null. */
  until: number | null;
}

const NO_LOCKOUT: LockoutState = { attempts: 0, until: null };

/** Seconds to wait after this many wrong passwords in a row. */
export function getLockoutDuration(attempts: number): number {
  if (attempts >= 10) return 300;
  if (attempts >= 5) return 60;
  if (attempts >= 3) return 30;
  return 0;
}

const finite = (value: unknown): value is number => typeof value === 'number' && Number.isFinite(value);

/** The stored state; anything unreadable counts as no failures and no wait. Storage failures reject. */
export async function loadLockout(): Promise<LockoutState> {
  const stored = await AsyncStorage.getItem(LOCKOUT_STORAGE_KEY);
  if (!stored) return { ...NO_LOCKOUT };
  let parsed: unknown;
  try {
    parsed = JSON.parse(stored);
  } catch {
    return { ...NO_LOCKOUT };
  }
  if (typeof parsed !== 'object' || parsed === null) return { ...NO_LOCKOUT };
  const { attempts, until } = parsed as { attempts?: unknown; until?: unknown };
  return { attempts: finite(attempts) ? attempts : 0, until: finite(until) ? until : null };
}

/** Writes the state; null or a state without failures removes the key. */
export async function saveLockout(state: LockoutState | null): Promise<void> {
  if (state === null || state.attempts === 0) {
    await AsyncStorage.removeItem(LOCKOUT_STORAGE_KEY);
    return;
  }
  await AsyncStorage.setItem(LOCKOUT_STORAGE_KEY, JSON.stringify({ attempts: state.attempts, until: state.until }));
}

/**
 * A stored wait never runs longer than its count imposes from now: a clock set back, or an edited
 * value, would otherwise keep the user out of the vault for as long as it says.
 */
export function boundedLockout(state: LockoutState, now: number): LockoutState {
  if (state.until === null) return state;
  return { attempts: state.attempts, until: Math.min(state.until, now + getLockoutDuration(state.attempts) * 1000) };
}

/** Whole seconds left of the wait, counted up; 0 when none is in force. */
export function remainingSeconds(state: LockoutState, now: number): number {
  return state.until === null ? 0 : Math.max(0, Math.ceil((state.until - now) / 1000));
}
