// The user's auto-lock time, kept in the web view's local storage so that it survives the fresh page
// after every lock and restarts of the program.
import AsyncStorage from '@react-native-async-storage/async-storage';

export const AUTO_LOCK_STORAGE_KEY = 'auto_lock_timeout_ms';
export const DEFAULT_AUTO_LOCK_MS = 300_000;

export interface AutoLockOption {
  label: string;
  value: number;
}

export const AUTO_LOCK_OPTIONS: readonly AutoLockOption[] = [
  { label: '1 minute', value: 60_000 },
  { label: '5 minutes', value: 300_000 },
  { label: '15 minutes', value: 900_000 },
  { label: '30 minutes', value: 1_800_000 },
];

type ChangeListener = () => void;
const listeners = new Set<ChangeListener>();

function isOffered(value: number): boolean {
  return AUTO_LOCK_OPTIONS.some((option) => option.value === value);
}

/**
 * The stored time, or five minutes. Only an offered time is taken: a stored 0 or a value past what
 * a timer can hold would lock at once after every unlock, and only clearing storage would cure it.
 * Storage failures reject.
 */
export async function getAutoLockTimeout(): Promise<number> {
  const stored = await AsyncStorage.getItem(AUTO_LOCK_STORAGE_KEY);
  if (stored === null) return DEFAULT_AUTO_LOCK_MS;
  const value = Number.parseInt(stored, 10);
  return isOffered(value) ? value : DEFAULT_AUTO_LOCK_MS;
}

/** Stores the time and then tells every listener; a failed write rejects and tells nobody. */
export async function setAutoLockTimeout(ms: number): Promise<void> {
  await AsyncStorage.setItem(AUTO_LOCK_STORAGE_KEY, String(ms));
  for (const listener of [...listeners]) listener();
}

/** Adds a listener of changes of the setting; gives the function that removes it. */
export function subscribeAutoLockChange(listener: ChangeListener): () => void {
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
  };
}

export function getAutoLockLabel(ms: number): string {
  return AUTO_LOCK_OPTIONS.find((option) => option.value === ms)?.label ?? '5 minutes';
}
