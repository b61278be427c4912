// The user's appearance, kept in the web view's local storage so that it survives reloads, the fresh
// page after every lock and restarts of the program.
import AsyncStorage from '@react-native-async-storage/async-storage';

import type { ColorSchemePreference } from '../theme/ThemeProvider';

export const DESKTOP_APPEARANCE_KEY = 'bryndlemar_desktop_appearance';

/** "light" or "dark" when that is stored, else "system"; unreadable storage also means "system". */
export async function loadAppearance(): Promise<ColorSchemePreference> {
  try {
    const stored = await AsyncStorage.getItem(DESKTOP_APPEARANCE_KEY);
    return stored === 'light' || stored === 'dark' ? stored : 'system';
  } catch {
    return 'system';
  }
}

export interface EarlyAppearance {
  answer: Promise<ColorSchemePreference>;
  /** The answer once it has arrived, so that the first render can use it without waiting. */
  settled: ColorSchemePreference | null;
}

let early: EarlyAppearance | null = null;

/** Starts reading the stored appearance as the page's script starts; the first render then draws in it. */
export function readAppearanceEarly(): void {
  const started: EarlyAppearance = { answer: loadAppearance(), settled: null };
  void started.answer.then((preference) => (started.settled = preference));
  early = started;
}

/** The early read's answer, if it has arrived and the frame has not taken it yet. */
export function earlyAppearance(): ColorSchemePreference | null {
  return early?.settled ?? null;
}

/** The early read, once: a frame mounted later (after a retry) reads anew. */
export function takeEarlyAppearance(): EarlyAppearance | null {
  const taken = early;
  early = null;
  return taken;
}

/** "system" is the absence of a choice, so it removes the key. A failed write rejects. */
export async function saveAppearance(preference: ColorSchemePreference): Promise<void> {
  if (preference === 'system') await AsyncStorage.removeItem(DESKTOP_APPEARANCE_KEY);
  else await AsyncStorage.setItem(DESKTOP_APPEARANCE_KEY, preference);
}
