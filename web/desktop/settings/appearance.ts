// The user's appearance, kept in the web view's local storage so that it survives reloads, the fresh
// page after every lock and restarts of the program.
import AsyncStorage from '@react-native-async-storage/async-storage';

import { earlyReader, type EarlyRead } from '../../core/earlyRead';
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

export type EarlyAppearance = EarlyRead<ColorSchemePreference>;

const early = earlyReader(loadAppearance);

/** Starts reading the stored appearance as the page's script starts; the first render then draws in it. */
export const readAppearanceEarly = (): void => early.start();

/** The early read's answer, if it has arrived and the frame has not taken it yet. */
export const earlyAppearance = (): ColorSchemePreference | null => early.settled();

/** The early read, once: a frame mounted later (after a retry) reads anew. */
export const takeEarlyAppearance = (): EarlyAppearance | null => early.take();

/** "system" is the absence of a choice, so it removes the key. A failed write rejects. */
export async function saveAppearance(preference: ColorSchemePreference): Promise<void> {
  if (preference === 'system') await AsyncStorage.removeItem(DESKTOP_APPEARANCE_KEY);
  else await AsyncStorage.setItem(DESKTOP_APPEARANCE_KEY, preference);
}
