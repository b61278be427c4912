import AsyncStorage from '@react-native-async-storage/async-storage';

import { useFakeHost } from '../test/fakeHost';
import { seedVaults } from '../test/seedVault';
import { makeVault } from '../test/vaultFixture';
import { sweepOrphanAutofillIndexes, sweepPlaintextLeftovers } from './sweeps';

jest.mock('./host/ipc', () => jest.requireActual('../test/fakeHost').fakeIpc);

const host = useFakeHost();

afterEach(() => AsyncStorage.clear());

describe('leftover sweeps', () => {
  it('finds no plaintext copies on the desktop', () => {
    expect(sweepPlaintextLeftovers()).toBe(0);
  });

  it('removes autofill preferences of vaults that are gone and keeps everything else', async () => {
    const kept = makeVault({ salt: new Uint8Array(32) });
    await seedVaults([kept]);
    await AsyncStorage.multiSet([
      [`vaultpref:${kept.id}:autofill.index`, '1'],
      ['vaultpref:gone-vault:autofill.index', '1'],
      ['vaultpref:gone-vault:handoff', '1'],
      ['auto_lock_timeout_ms', '300000'],
    ]);
    await sweepOrphanAutofillIndexes();
    expect([...(await AsyncStorage.getAllKeys())].sort()).toEqual(['auto_lock_timeout_ms', `vaultpref:${kept.id}:autofill.index`, 'vaultpref:gone-vault:handoff']);
  });

  it('swallows a host without a vault database and removes nothing', async () => {
    await AsyncStorage.setItem('vaultpref:v:autofill.index', '1');
    await expect(sweepOrphanAutofillIndexes()).resolves.toBeUndefined();
    expect(host.calls.at(-1)?.cmd).toBe('db_all');
    await expect(AsyncStorage.getAllKeys()).resolves.toEqual(['vaultpref:v:autofill.index']);
  });
});
