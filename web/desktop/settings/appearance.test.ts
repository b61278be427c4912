import AsyncStorage from '@react-native-async-storage/async-storage';

import { DESKTOP_APPEARANCE_KEY, loadAppearance, saveAppearance } from './appearance';

afterEach(async () => {
  jest.restoreAllMocks();
  await AsyncStorage.clear();
});

describe('loadAppearance', () => {
  it.each([
    ['light', 'light'],
    ['dark', 'dark'],
    [null, 'system'],
    // "system" is never stored, and nothing but the exact texts counts.
    ['system', 'system'],
    ['Dark', 'system'],
    [' light', 'system'],
    ['', 'system'],
    ['"dark"', 'system'],
  ])('reads %j as %s', async (stored, expected) => {
    if (stored !== null) localStorage.setItem(DESKTOP_APPEARANCE_KEY, stored);
    await expect(loadAppearance()).resolves.toBe(expected);
  });

  it('matches the system when storage cannot be read', async () => {
    localStorage.setItem(DESKTOP_APPEARANCE_KEY, 'dark');
    jest.spyOn(AsyncStorage, 'getItem').mockRejectedValueOnce(new Error('storage gone'));
    await expect(loadAppearance()).resolves.toBe('system');
  });
});

describe('saveAppearance', () => {
  it('stores light and dark as they are, and removes the key for the system', async () => {
    await saveAppearance('dark');
    expect(localStorage.getItem(DESKTOP_APPEARANCE_KEY)).toBe('dark');
    await saveAppearance('light');
    expect(localStorage.getItem(DESKTOP_APPEARANCE_KEY)).toBe('light');
    await saveAppearance('system');
    expect(localStorage.getItem(DESKTOP_APPEARANCE_KEY)).toBeNull();
    await expect(loadAppearance()).resolves.toBe('system');
  });

  it('rejects when storage refuses the write', async () => {
    jest.spyOn(AsyncStorage, 'setItem').mockRejectedValueOnce(new Error('storage full'));
    await expect(saveAppearance('dark')).rejects.toThrow('storage full');
  });
});
