import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { useEffect } from 'react';
import { setImmediate as nextTurn } from 'node:timers';
import { Pressable, Text } from 'react-native';

import { wipeDEK } from '../../core/dataKey/holder';
import { useVault, VaultProvider } from '../../core/vault';
import { useFakeHost } from '../../test/fakeHost';
import { seedVaults } from '../../test/seedVault';
import { credentialRow, makeVault, noteRow } from '../../test/vaultFixture';
import { useDesktopVault } from './useDesktopVault';

jest.mock('../../core/host/ipc', () => jest.requireActual('../../test/fakeHost').fakeIpc);

const host = useFakeHost();
const vault = makeVault({ salt: new Uint8Array(32).fill(4), password: 'pw' });

function Probe() {
  const { isLoading, unlockWithPassword, lock } = useVault();
  const { data, loading, reload } = useDesktopVault();
  useEffect(() => {
    if (!isLoading) void unlockWithPassword('pw');
    // Unlocks once.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [isLoading]);
  const shown = Object.entries(data.items)
    .map(([section, items]) => `${section}:${items?.length}`)
    .sort()
    .join(' ');
  return (
    <>
      <Text testID="state">{`${loading ? 'loading' : 'ready'} ${shown}`}</Text>
      <Pressable role="button" aria-label="reload" onPress={reload} />
      <Pressable role="button" aria-label="lock" onPress={() => lock()} />
    </>
  );
}

const state = () => screen.getByTestId('state').textContent;
const turn = () => act(() => new Promise<void>((resolve) => nextTurn(resolve)));
async function settle(check: () => boolean) {
  const start = Date.now();
  while (!check()) {
    if (Date.now() - start > 30_000) throw new Error(`never settled: ${state()}`);
    await turn();
  }
}

afterEach(() => {
  cleanup();
  wipeDEK();
});

describe('useDesktopVault', () => {
  it('keeps the core sections, leaves out a failed read, and keeps old data while a reload runs', async () => {
    await seedVaults([vault], [
      { table: 'credentials', row: credentialRow(vault, { username: 'ann' }) },
      { table: 'notes', row: noteRow(vault, 'hello') },
    ]);
    render(<Probe />, { wrapper: VaultProvider });
    await settle(() => state()?.startsWith('ready') === true);
    expect(state()).toBe('ready documents:0 messages:0 notes:1 passwords:1');

    const release = host.pause('db_all');
    fireEvent.click(screen.getByRole('button', { name: 'reload' }));
    await turn();
    expect(state()).toBe('loading documents:0 messages:0 notes:1 passwords:1');
    host.failNext('db_all', { code: 'sqlite', message: 'disk I/O error' });
    release();
    await settle(() => state()?.startsWith('ready') === true);
    // One of the reads failed: only its section is missing.
    expect(state()?.split(' ').length).toBe(4);
  });

  it('drops a load that a lock overtook', async () => {
    await seedVaults([vault], [{ table: 'credentials', row: credentialRow(vault, { username: 'ann' }) }]);
    render(<Probe />, { wrapper: VaultProvider });
    await settle(() => state()?.startsWith('ready') === true);

    const release = host.pause('db_all');
    fireEvent.click(screen.getByRole('button', { name: 'reload' }));
    await turn();
    fireEvent.click(screen.getByRole('button', { name: 'lock' }));
    await turn();
    expect(state()).toBe('loading ');
    release();
    for (let i = 0; i < 30; i++) await turn();
    expect(state()).toBe('loading ');
  });
});
