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

/** "system" is the absence of a choice, so it removes the key. A failed write rejects. */
export async function saveAppearance(preference: ColorSchemePreference): Promise<void> {
  if (preference === 'system') await AsyncStorage.removeItem(DESKTOP_APPEARANCE_KEY);
  else await AsyncStorage.setItem(DESKTOP_APPEARANCE_KEY, preference);
}
