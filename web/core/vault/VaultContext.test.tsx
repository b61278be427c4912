import { act, cleanup, render, waitFor } from '@testing-library/react';
import { Buffer } from 'node:buffer';

import { useFakeHost } from '../../test/fakeHost';
import { seedVaults } from '../../test/seedVault';
import { makeVault } from '../../test/vaultFixture';
import { getDEK, isUnlocked, wipeDEK } from '../dataKey/holder';
import { readVaultListEarly, takeEarlyVaultList } from './earlyList';
import { useVault, VaultProvider, type VaultContextValue } from './VaultContext';

jest.mock('../host/ipc', () => jest.requireActual('../../test/fakeHost').fakeIpc);

const host = useFakeHost();
const SALT = new Uint8Array(32).fill(2);
const home = makeVault({ salt: SALT, password: 'right', name: 'Home', createdAt: '2026-01-02T00:00:00.000Z' });
const older = makeVault({ salt: SALT, password: 'right', name: 'Older', createdAt: '2026-01-01T00:00:00.000Z' });

let context: VaultContextValue | undefined;

function Probe() {
  context = useVault();
  return null;
}

// The context the probe saw last; reset before each mount so a test never reads an earlier tree.
function current(): VaultContextValue {
  if (!context) throw new Error('No VaultProvider rendered');
  return context;
}

async function mount(): Promise<void> {
  context = undefined;
  render(
    <VaultProvider>
      <Probe />
    </VaultProvider>,
  );
  await waitFor(() => expect(context?.isLoading).toBe(false));
}

afterEach(() => {
  cleanup();
  wipeDEK();
  jest.restoreAllMocks();
  // The vault chosen last is remembered across contexts, as across pages.
  localStorage.clear();
});

describe('loading the vault list', () => {
  it('shows no vault and no failure when the host has no database', async () => {
    await mount();
    expect(current()).toMatchObject({ vaults: [], vault: null, isLocked: true, loadFailed: false });
    // The list's query, sent behind the opening, finds no database and changes nothing.
    expect(host.calls.map((c) => c.cmd)).toEqual(['db_open', 'db_all']);
    await expect(current().unlockWithPassword('right')).rejects.toThrow('No vault exists');
  });

  it('selects the newest vault, locked', async () => {
    await seedVaults([older, home]);
    await mount();
    expect(current().vaults.map((v) => v.name)).toEqual(['Home', 'Older']);
    expect(current().vault?.id).toBe(home.id);
    expect(current().isLocked).toBe(true);
  });

  it('warns, keeps the list and offers a retry when the list cannot be read', async () => {
    const warn = jest.spyOn(console, 'warn').mockImplementation(() => {});
    await seedVaults([home]);
    host.failNext('db_all', { code: 'wrong-key', message: 'Import your phone backup again.' });
    await mount();
    expect(warn).toHaveBeenCalledWith('VaultProvider: failed to load vaults on mount', 'Import your phone backup again.');
    expect(current()).toMatchObject({ vaults: [], loadFailed: true, isLoading: false });
    await act(() => current().retryLoad());
    expect(current()).toMatchObject({ loadFailed: false, vault: expect.objectContaining({ id: home.id }) });
  });
});

describe('the list read as the page starts', () => {
  // A read a failed test left behind is no other test's.
  afterEach(() => void takeEarlyVaultList());

  // The commands since the vaults were seeded.
  let seeded = 0;
  const cmds = () => host.calls.slice(seeded).map((c) => c.cmd);

  // Every context the probe saw, from the first render on.
  async function mountRecording(): Promise<VaultContextValue[]> {
    const seen: VaultContextValue[] = [];
    function Recorder() {
      seen.push(useVault());
      return null;
    }
    context = undefined;
    render(
      <VaultProvider>
        <Probe />
        <Recorder />
      </VaultProvider>,
    );
    await waitFor(() => expect(context?.isLoading).toBe(false));
    return seen;
  }

  it.each([
    ['has arrived before the first render, which shows it', true],
    ['is still on its way, and is waited for rather than asked again', false],
  ])('the answer %s', async (_, arrived) => {
    await seedVaults([older, home]);
    seeded = host.calls.length;
    readVaultListEarly();
    if (arrived) await waitFor(() => expect(cmds()).toEqual(['db_open', 'db_all']));
    const seen = await mountRecording();
    expect(seen[0]?.isLoading).toBe(!arrived);
    expect(current()).toMatchObject({ isLoading: false, isLocked: true, loadFailed: false });
    expect(current().vault?.id).toBe(home.id);
    expect(cmds()).toEqual(['db_open', 'db_all']);
  });

  it('is taken by one context only; the next reads the list itself', async () => {
    seeded = host.calls.length;
    readVaultListEarly();
    await mount();
    cleanup();
    await mount();
    expect(cmds()).toEqual(['db_open', 'db_all', 'db_open', 'db_all']);
  });

  it('asks for the list right behind the opening, on the path that keeps their order', async () => {
    await seedVaults([home]);
    seeded = host.calls.length;
    const sent = jest.spyOn(jest.requireMock<typeof import('../host/ipc')>('../host/ipc'), 'invoke');
    const opening = host.pause('db_open');
    readVaultListEarly();
    await waitFor(() => expect(cmds()).toEqual(['db_open', 'db_all']));
    expect(sent.mock.calls.find(([cmd]) => cmd === 'db_all')?.[2]).toMatchObject({ inOrder: true });
    opening();
    const seen = await mountRecording();
    expect(seen.at(-1)?.vaults.map((v) => v.id)).toEqual([home.id]);
  });

  it('warns when it failed, and a retry reads the list again', async () => {
    const warn = jest.spyOn(console, 'warn').mockImplementation(() => {});
    await seedVaults([home]);
    seeded = host.calls.length;
    host.failNext('db_all', { code: 'wrong-key', message: 'Import your phone backup again.' });
    readVaultListEarly();
    await waitFor(() => expect(cmds()).toEqual(['db_open', 'db_all']));
    const seen = await mountRecording();
    expect(seen[0]).toMatchObject({ isLoading: false, loadFailed: true, vaults: [] });
    expect(warn).toHaveBeenCalledWith('VaultProvider: failed to load vaults on mount', 'Import your phone backup again.');
    await act(() => current().retryLoad());
    expect(current()).toMatchObject({ loadFailed: false, vault: expect.objectContaining({ id: home.id }) });
  });
});

describe('unlocking', () => {
  beforeEach(async () => {
    await seedVaults([older, home]);
    await mount();
  });

  it('holds the data key after the right password, and drops it at lock', async () => {
    await act(() => current().unlockWithPassword('right'));
    expect(current().isLocked).toBe(false);
    expect(getDEK()).toEqual(home.dek);
    act(() => current().lock());
    expect(current().isLocked).toBe(true);
    expect(isUnlocked()).toBe(false);
  });

  it('refuses a wrong password the same way every time and stays locked', async () => {
    for (let attempt = 0; attempt < 2; attempt++) {
      await expect(current().unlockWithPassword('wrong')).rejects.toMatchObject({
        name: 'InvalidPasswordError',
        message: 'Incorrect password',
      });
      expect(current().isLocked).toBe(true);
      expect(isUnlocked()).toBe(false);
    }
  });

  it('stays locked when a lock arrives while the key is being derived', async () => {
    let unlocking!: Promise<void>;
    act(() => {
      unlocking = current().unlockWithPassword('right');
      current().lock();
    });
    await expect(unlocking).rejects.toMatchObject({ name: 'VaultLockedError' });
    expect(isUnlocked()).toBe(false);
    expect(current().isLocked).toBe(true);
  });

  it('does not open the vault switched to while the previous one was unlocking', async () => {
    let unlocking!: Promise<void>;
    act(() => {
      unlocking = current().unlockWithPassword('right');
      current().switchVault(older.id);
    });
    await expect(unlocking).rejects.toMatchObject({ name: 'VaultLockedError' });
    expect(isUnlocked()).toBe(false);
    expect(current().vault?.id).toBe(older.id);
  });
});

describe('key material that does not check out', () => {
  it('fails with "Verification failed", holds nothing and zeroes the unwrapped key', async () => {
    const odd = makeVault({ salt: SALT, password: 'right', checkText: 'SOMEONE_ELSES_VAULT_CHECK' });
    await seedVaults([odd]);
    await mount();
    // Every AES key the unlock imports: the password key, then the unwrapped data key.
    const keys: Uint8Array[] = [];
    const importKey = globalThis.crypto.subtle.importKey.bind(globalThis.crypto.subtle);
    jest.spyOn(globalThis.crypto.subtle, 'importKey').mockImplementation(((format: 'raw', data: Uint8Array, ...rest: [never, boolean, KeyUsage[]]) => {
      if (format === 'raw' && (rest[0] as { name?: string }).name === 'AES-GCM') keys.push(data);
      return importKey(format, data as Uint8Array<ArrayBuffer>, ...rest);
    }) as typeof importKey);
    await expect(current().unlockWithPassword('right')).rejects.toThrow('Verification failed');
    expect(isUnlocked()).toBe(false);
    expect(keys).toHaveLength(2);
    for (const key of keys) expect(key).toEqual(new Uint8Array(32));
  });

  it('refuses a wrapped key that is not 32 bytes long before checking it', async () => {
    const short = makeVault({ salt: SALT, password: 'right', wrappedText: Buffer.alloc(16, 7).toString('base64') });
    await seedVaults([short]);
    await mount();
    await expect(current().unlockWithPassword('right')).rejects.toMatchObject({
      name: 'CryptoError',
      message: 'Invalid DEK length: expected 32, got 16',
    });
    expect(isUnlocked()).toBe(false);
  });
});

describe('switching and showing imports', () => {
  beforeEach(async () => {
    await seedVaults([older, home]);
    await mount();
  });

  it('switches only to a listed vault, locking it', async () => {
    await act(() => current().unlockWithPassword('right'));
    act(() => current().switchVault('not-listed'));
    expect(current()).toMatchObject({ isLocked: false, vault: expect.objectContaining({ id: home.id }) });
    act(() => current().switchVault(older.id));
    expect(current()).toMatchObject({ isLocked: true, vault: expect.objectContaining({ id: older.id }) });
    expect(isUnlocked()).toBe(false);
  });

  it('refreshes the list for an id it lacks, and selects and locks a listed import', async () => {
    await act(() => current().unlockWithPassword('right'));
    const added = makeVault({ salt: SALT, password: 'right', name: 'Added', createdAt: '2026-05-01T00:00:00.000Z' });
    await seedVaults([added]);
    await act(() => current().showImportedVault('unknown'));
    expect(current().vaults.map((v) => v.name)).toEqual(['Added', 'Home', 'Older']);
    expect(current()).toMatchObject({ isLocked: false, vault: expect.objectContaining({ id: home.id }) });
    await act(() => current().showImportedVault(added.id));
    expect(current()).toMatchObject({ isLocked: true, vault: expect.objectContaining({ id: added.id }) });
    expect(isUnlocked()).toBe(false);
  });
});

describe('a vault opened from the sync folder', () => {
  beforeEach(() => seedVaults([older, home]));

  it('shows unlocked with the data key its password opened there', async () => {
    await mount();
    await act(() => current().showOpenedVault(older.id, older.dek.slice()));
    expect(current()).toMatchObject({ isLocked: false, vault: expect.objectContaining({ id: older.id }) });
    expect(getDEK()).toEqual(older.dek);
  });

  it('shows locked, the key zeroed, when the key does not open the vault', async () => {
    await mount();
    const other = home.dek.slice();
    await act(() => current().showOpenedVault(older.id, other));
    expect(current()).toMatchObject({ isLocked: true, vault: expect.objectContaining({ id: older.id }) });
    expect(isUnlocked()).toBe(false);
    expect(other).toEqual(new Uint8Array(32));
  });
});

describe('the vault chosen last', () => {
  beforeEach(() => seedVaults([older, home]));
  afterEach(() => void takeEarlyVaultList());

  // A lock loads a fresh page, whose context reads the list as the page starts.
  it.each([
    ['the page starts', true],
    ['the context mounts', false],
  ])('is selected again when the list is read as %s', async (_, early) => {
    await mount();
    act(() => current().switchVault(older.id));
    await act(() => current().unlockWithPassword('right'));
    cleanup();
    if (early) readVaultListEarly();
    await mount();
    expect(current()).toMatchObject({ isLocked: true, vault: expect.objectContaining({ id: older.id }) });
  });

  it('gives way to the newest vault once the list no longer holds it', async () => {
    localStorage.setItem('bryndlemar_last_vault', 'gone');
    await mount();
    expect(current().vault?.id).toBe(home.id);
  });
});

it('refuses to be used outside a VaultProvider', () => {
  jest.spyOn(console, 'error').mockImplementation(() => {});
  expect(() => render(<Probe />)).toThrow('useVault must be used within a VaultProvider');
});
