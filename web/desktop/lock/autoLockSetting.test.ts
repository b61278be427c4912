import AsyncStorage from '@react-native-async-storage/async-storage';

import {
  AUTO_LOCK_OPTIONS,
  AUTO_LOCK_STORAGE_KEY,
  getAutoLockLabel,
  getAutoLockTimeout,
  setAutoLockTimeout,
  subscribeAutoLockChange,
} from './autoLockSetting';

afterEach(async () => {
  jest.restoreAllMocks();
  await AsyncStorage.clear();
});

describe('stored time', () => {
  it('offers 1, 5, 15 and 30 minutes', () => {
    expect(AUTO_LOCK_OPTIONS.map((o) => `${o.label}=${o.value}`)).toEqual([
      '1 minute=60000',
      '5 minutes=300000',
      '15 minutes=900000',
      '30 minutes=1800000',
    ]);
  });

  it.each([
    ['60000', 60_000],
    ['900000', 900_000],
    ['1800000', 1_800_000],
    // Read from the beginning of the text, as it was written.
    [' 300000', 300_000],
    ['60000ms', 60_000],
    // Anything that is not an offered time falls back to five minutes: a stored 0 or a time past what a
    // timer holds would lock at once after every unlock.
    ['0', 300_000],
    ['1', 300_000],
    ['120000', 300_000],
    ['99999999999', 300_000],
    ['-60000', 300_000],
    ['abc', 300_000],
    ['', 300_000],
  ])('%j reads as %i ms', async (stored, expected) => {
    localStorage.setItem(AUTO_LOCK_STORAGE_KEY, stored);
    await expect(getAutoLockTimeout()).resolves.toBe(expected);
  });

  it('is five minutes when nothing is stored, and a failed read rejects', async () => {
    await expect(getAutoLockTimeout()).resolves.toBe(300_000);
    jest.spyOn(AsyncStorage, 'getItem').mockRejectedValueOnce(new Error('storage gone'));
    await expect(getAutoLockTimeout()).rejects.toThrow('storage gone');
  });
});

describe('changing it', () => {
  it('stores the decimal text, then tells each listener once, until it unsubscribes', async () => {
    const heard: string[] = [];
    const stopFirst = subscribeAutoLockChange(() => heard.push(`first:${localStorage.getItem(AUTO_LOCK_STORAGE_KEY)}`));
    const stopSecond = subscribeAutoLockChange(() => heard.push('second'));
    await setAutoLockTimeout(60_000);
    expect(heard).toEqual(['first:60000', 'second']);
    stopFirst();
    await setAutoLockTimeout(900_000);
    expect(heard).toEqual(['first:60000', 'second', 'second']);
    await expect(getAutoLockTimeout()).resolves.toBe(900_000);
    stopSecond();
  });

  it('tells nobody when the write fails', async () => {
    const listener = jest.fn();
    const stop = subscribeAutoLockChange(listener);
    jest.spyOn(AsyncStorage, 'setItem').mockRejectedValueOnce(new Error('quota'));
    await expect(setAutoLockTimeout(60_000)).rejects.toThrow('quota');
    expect(listener).not.toHaveBeenCalled();
    expect(localStorage.getItem(AUTO_LOCK_STORAGE_KEY)).toBeNull();
    stop();
  });
});

it.each([
  [60_000, '1 minute'],
  [300_000, '5 minutes'],
  [1_800_000, '30 minutes'],
  [120_000, '5 minutes'],
  [0, '5 minutes'],
])('labels %i ms "%s"', (ms, label) => {
  expect(getAutoLockLabel(ms)).toBe(label);
});
