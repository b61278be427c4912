import AsyncStorage from '@react-native-async-storage/async-storage';

import { useFakeHost } from '../../test/fakeHost';
import { seedVaults } from '../../test/seedVault';
import { makeVault } from '../../test/vaultFixture';
import { sweepTransferResume } from '../../sync/sweeps';
import { runStartupSweeps } from './startupSweeps';

jest.mock('../../core/host/ipc', () => jest.requireActual('../../test/fakeHost').fakeIpc);

const host = useFakeHost();

afterEach(() => AsyncStorage.clear());

it('starts every sweep in order without waiting, whatever one of them does', async () => {
  const ran: string[] = [];
  let finish!: () => void;
  runStartupSweeps([
    () => ran.push('first'),
    () => {
      ran.push('throws');
      throw new Error('broken sweep');
    },
    () => {
      ran.push('rejects');
      return Promise.reject(new Error('late failure'));
    },
    () => {
      ran.push('slow');
      return new Promise<void>((resolve) => (finish = resolve));
    },
    () => ran.push('last'),
  ]);
  expect(ran).toEqual(['first', 'throws', 'rejects', 'slow', 'last']);
  finish();
});

it('removes the autofill preferences of vaults that are gone, whatever else is stored', async () => {
  const kept = makeVault({ salt: new Uint8Array(32) });
  await seedVaults([kept]);
  await AsyncStorage.multiSet([
    [`vaultpref:${kept.id}:autofill.index`, '1'],
    ['vaultpref:gone:autofill.index', '1'],
    ['bryndlemar_lockout_state', '{"attempts":1,"until":null}'],
  ]);
  const before = host.calls.length;
  runStartupSweeps();
  const left = ['bryndlemar_lockout_state', `vaultpref:${kept.id}:autofill.index`];
  for (let turn = 0; turn < 100 && (await AsyncStorage.getAllKeys()).length > left.length; turn += 1) {
    await new Promise((resolve) => setTimeout(resolve, 0));
  }
  expect([...(await AsyncStorage.getAllKeys())].sort()).toEqual(left);
  expect(host.calls.slice(before).map((call) => call.cmd)).toEqual(['db_open', 'db_all']);
});

it('keeps no transfer to resume on the desktop, and never fails', async () => {
  await expect(sweepTransferResume()).resolves.toBeUndefined();
  await expect(sweepTransferResume(0)).resolves.toBeUndefined();
  expect(host.calls).toEqual([]);
});
