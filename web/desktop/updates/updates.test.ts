import AsyncStorage from '@react-native-async-storage/async-storage';

import { useFakeHost, rejectWith } from '../../test/fakeHost';
import { checkForUpdate, installUpdate, loadUpdateChecks, saveUpdateChecks, UPDATE_CHECKS_KEY } from './updates';

jest.mock('../../core/host/ipc', () => jest.requireActual('../../test/fakeHost').fakeIpc);

const host = useFakeHost();

afterEach(async () => {
  jest.restoreAllMocks();
  await AsyncStorage.clear();
});

describe('the update-checks choice', () => {
  it.each([
    ['nothing', null, null],
    ['"on"', 'on', 'on'],
    ['"off"', 'off', 'off'],
    ['"ON"', 'ON', null],
    ['"yes"', 'yes', null],
  ])('with %s stored reads %j', async (_name, stored, expected) => {
    if (stored !== null) localStorage.setItem(UPDATE_CHECKS_KEY, stored);
    await expect(loadUpdateChecks()).resolves.toBe(expected);
  });

  it('reads unreadable storage as "off", so nobody is asked and nothing is checked', async () => {
    jest.spyOn(AsyncStorage, 'getItem').mockRejectedValue(new Error('storage gone'));
    await expect(loadUpdateChecks()).resolves.toBe('off');
  });

  it('stores the choice, and a failed write rejects', async () => {
    await saveUpdateChecks('on');
    expect(localStorage.getItem(UPDATE_CHECKS_KEY)).toBe('on');
    jest.spyOn(AsyncStorage, 'setItem').mockRejectedValueOnce(new Error('storage full'));
    await expect(saveUpdateChecks('off')).rejects.toThrow('storage full');
    expect(localStorage.getItem(UPDATE_CHECKS_KEY)).toBe('on');
  });
});

describe('checkForUpdate', () => {
  it.each([
    ['a release', { available: true, version: '1.0.1' }, { status: 'available', version: '1.0.1' }],
    ['nothing newer', { available: false, version: null }, { status: 'none' }],
    ['"available" with an empty version', { available: true, version: '' }, { status: 'none' }],
    ['"available" without a version', { available: true }, { status: 'none' }],
    ['no object', null, { status: 'none' }],
  ])('maps %s', async (_name, reply, outcome) => {
    host.handle('update_check', () => reply);
    await expect(checkForUpdate()).resolves.toEqual(outcome);
  });

  it.each([
    ['offline', 'offline'],
    ['refused', 'refused'],
    ['failed', 'failed'],
    ['Offline', 'failed'],
    [{ code: 'offline', message: 'x' }, 'failed'],
    ['Command update_check not allowed by ACL', 'failed'],
  ])('reduces the error %j to %j and never rejects', async (error, problem) => {
    host.handle('update_check', () => rejectWith(error));
    await expect(checkForUpdate()).resolves.toEqual({ status: 'problem', problem });
  });
});

describe('installUpdate', () => {
  it('gives null for an answer and the problem for an error', async () => {
    host.handle('update_install', () => null);
    await expect(installUpdate()).resolves.toBeNull();
    for (const [error, problem] of [['offline', 'offline'], ['refused', 'refused'], [42, 'failed']] as const) {
      host.handle('update_install', () => rejectWith(error));
      await expect(installUpdate()).resolves.toBe(problem);
    }
  });
});
