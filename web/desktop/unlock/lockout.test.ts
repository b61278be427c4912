import AsyncStorage from '@react-native-async-storage/async-storage';

import { boundedLockout, getLockoutDuration, loadLockout, LOCKOUT_STORAGE_KEY, remainingSeconds, saveLockout } from './lockout';

afterEach(() => AsyncStorage.clear());

it.each([
  [0, 0],
  [2, 0],
  [3, 30],
  [4, 30],
  [5, 60],
  [9, 60],
  [10, 300],
  [250, 300],
])('%p wrong passwords impose %p seconds', (attempts, seconds) => {
  expect(getLockoutDuration(attempts)).toBe(seconds);
});

describe('stored state', () => {
  it.each<[string | null, { attempts: number; until: number | null }]>([
    [null, { attempts: 0, until: null }],
    ['', { attempts: 0, until: null }],
    ['{', { attempts: 0, until: null }],
    ['null', { attempts: 0, until: null }],
    ['{"attempts":"3","until":null}', { attempts: 0, until: null }],
    ['{"attempts":4,"until":"soon"}', { attempts: 4, until: null }],
    ['{"attempts":4,"until":1700000000000}', { attempts: 4, until: 1700000000000 }],
  ])('%p reads as %p', async (value, state) => {
    if (value !== null) await AsyncStorage.setItem(LOCKOUT_STORAGE_KEY, value);
    await expect(loadLockout()).resolves.toEqual(state);
  });

  it('writes attempts then until, and removes the key when there are no failures', async () => {
    await saveLockout({ attempts: 3, until: 5 });
    expect(localStorage.getItem('bryndlemar_lockout_state')).toBe('{"attempts":3,"until":5}');
    await saveLockout({ attempts: 1, until: null });
    expect(localStorage.getItem('bryndlemar_lockout_state')).toBe('{"attempts":1,"until":null}');
    await saveLockout({ attempts: 0, until: 5 });
    expect(localStorage.getItem('bryndlemar_lockout_state')).toBeNull();
    await saveLockout({ attempts: 2, until: null });
    await saveLockout(null);
    expect(localStorage.getItem('bryndlemar_lockout_state')).toBeNull();
  });

  it('rejects when the storage cannot be read', async () => {
    jest.spyOn(AsyncStorage, 'getItem').mockRejectedValueOnce(new Error('denied'));
    await expect(loadLockout()).rejects.toThrow('denied');
  });
});

describe('waits', () => {
  const now = 1_000_000;
  it('counts remaining seconds up, and none without a wait', () => {
    expect(remainingSeconds({ attempts: 3, until: now + 29_001 }, now)).toBe(30);
    expect(remainingSeconds({ attempts: 3, until: now - 5 }, now)).toBe(0);
    expect(remainingSeconds({ attempts: 3, until: null }, now)).toBe(0);
  });

  it('never lets a stored wait run longer than its count imposes from now', () => {
    expect(boundedLockout({ attempts: 5, until: now + 3_600_000 }, now)).toEqual({ attempts: 5, until: now + 60_000 });
    expect(boundedLockout({ attempts: 5, until: now + 10_000 }, now)).toEqual({ attempts: 5, until: now + 10_000 });
    expect(boundedLockout({ attempts: 1, until: now + 10_000 }, now)).toEqual({ attempts: 1, until: now });
    expect(boundedLockout({ attempts: 12, until: null }, now)).toEqual({ attempts: 12, until: null });
  });
});
