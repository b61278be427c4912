import AsyncStorage from '@react-native-async-storage/async-storage';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { setImmediate as nextTurn } from 'node:timers';
import { TextInput } from 'react-native';

import { wipeDEK } from '../../core/dataKey/holder';
import { pushEscapeLayer } from '../components/escapeLayers';
import { useVault, VaultProvider, type VaultContextValue } from '../../core/vault';
import { useFakeHost } from '../../test/fakeHost';
import { seedVaults } from '../../test/seedVault';
import { makeVault } from '../../test/vaultFixture';
import { AUTO_LOCK_STORAGE_KEY, setAutoLockTimeout } from './autoLockSetting';
import { getLockCause, LOCK_EVENT, setLockCause } from './lockCause';
import { holdDesktopAutoLock } from './autoLockHold';
import { useDesktopAutoLock } from './useDesktopAutoLock';
import { useFreshPageOnLock } from './useFreshPageOnLock';

jest.mock('../../core/host/ipc', () => jest.requireActual('../../test/fakeHost').fakeIpc);

const host = useFakeHost();
const home = makeVault({ salt: new Uint8Array(32).fill(5), password: 'right', name: 'Home' });
const MINUTE = 60_000;

// The two lock hooks as the page mounts them: the idle timer above the screens, the fresh page below.
let context: VaultContextValue;
function Page() {
  context = useVault();
  useDesktopAutoLock();
  useFreshPageOnLock(context.vault?.id ?? null, context.isLocked);
  return null;
}

// Storage reads and key derivation finish on the event loop, never on a faked timer.
async function turn(): Promise<void> {
  await act(() => new Promise<void>((resolve) => nextTurn(resolve)));
}

async function settle(check: () => boolean): Promise<void> {
  const start = process.hrtime.bigint();
  do {
    if (process.hrtime.bigint() - start > 30_000_000_000n) throw new Error('never settled');
    await turn();
  } while (!check());
}

async function openVault(): Promise<void> {
  await seedVaults([home]);
  render(
    <VaultProvider>
      <Page />
    </VaultProvider>,
  );
  await settle(() => !context.isLoading && context.vault !== null);
  await act(() => context.unlockWithPassword('right'));
  // The stored time is read once the vault is open; the timer counts from that answer.
  await turn();
  await turn();
}

const pass = (ms: number) => act(() => jest.advanceTimersByTime(ms));
const freshPages = () => host.calls.filter((c) => c.cmd === 'lock_fresh_page').map((c) => c.args);

beforeEach(() => {
  jest.useFakeTimers({ doNotFake: ['hrtime', 'nextTick', 'queueMicrotask', 'setImmediate'] });
});

afterEach(async () => {
  cleanup();
  jest.useRealTimers();
  jest.restoreAllMocks();
  wipeDEK();
  setLockCause(null);
  await AsyncStorage.clear();
});

describe('idle lock', () => {
  it('locks after the chosen time without use, with the cause "idle" for the fresh page', async () => {
    localStorage.setItem(AUTO_LOCK_STORAGE_KEY, String(MINUTE));
    await openVault();
    pass(MINUTE - 1);
    expect(context.isLocked).toBe(false);
    pass(1);
    expect(context.isLocked).toBe(true);
    expect(getLockCause()).toBe('idle');
    await turn();
    expect(freshPages()).toEqual([{ cause: 'idle' }]);

    // Once locked the timer is gone.
    pass(10 * MINUTE);
    await turn();
    expect(freshPages()).toHaveLength(1);
  });

  it('waits five minutes when the stored time is not one on offer', async () => {
    localStorage.setItem(AUTO_LOCK_STORAGE_KEY, '0');
    await openVault();
    pass(5 * MINUTE - 1);
    expect(context.isLocked).toBe(false);
    pass(1);
    expect(context.isLocked).toBe(true);
  });

  it('waits five minutes when the stored time cannot be read', async () => {
    localStorage.setItem(AUTO_LOCK_STORAGE_KEY, String(MINUTE));
    jest.spyOn(AsyncStorage, 'getItem').mockRejectedValue(new Error('storage gone'));
    await openVault();
    pass(5 * MINUTE - 1);
    expect(context.isLocked).toBe(false);
    pass(1);
    expect(context.isLocked).toBe(true);
  });

  it.each(['keydown', 'mousedown', 'mousemove', 'wheel', 'touchstart'])('counts %s as use', async (type) => {
    await openVault();
    pass(4 * MINUTE);
    act(() => {
      window.dispatchEvent(new Event(type));
    });
    pass(4 * MINUTE);
    expect(context.isLocked).toBe(false);
    pass(MINUTE);
    expect(context.isLocked).toBe(true);
  });

  // What handles a key may stop it: a text field stops the keys it takes, an open dialog its Escape.
  it.each([
    ['a key that a text field takes', () => fireEvent.keyDown(screen.getByTestId('field'), { key: 'a' })],
    ['Enter that a text field takes', () => fireEvent.keyDown(screen.getByTestId('field'), { key: 'Enter' })],
    ['Escape that an open dialog takes', () => fireEvent.keyDown(screen.getByTestId('field'), { key: 'Escape' })],
  ])('counts %s as use', async (_, press) => {
    await openVault();
    render(<TextInput testID="field" />);
    const releaseLayer = pushEscapeLayer(() => {});
    try {
      pass(4 * MINUTE);
      act(() => {
        press();
      });
      pass(4 * MINUTE);
      expect(context.isLocked).toBe(false);
      pass(MINUTE);
      expect(context.isLocked).toBe(true);
    } finally {
      releaseLayer();
    }
  });

  it('does not count key-up, scrolling or focus as use', async () => {
    await openVault();
    pass(4 * MINUTE);
    act(() => {
      fireEvent.keyUp(window, { key: 'a' });
      fireEvent.scroll(window);
      fireEvent.focus(window);
    });
    pass(MINUTE);
    expect(context.isLocked).toBe(true);
  });

  it('restarts at once with a time chosen while the vault is open', async () => {
    await openVault();
    pass(4 * MINUTE);
    await act(() => setAutoLockTimeout(MINUTE));
    await turn();
    pass(MINUTE - 1);
    expect(context.isLocked).toBe(false);
    pass(1);
    expect(context.isLocked).toBe(true);
  });

  it('starts afresh at each unlock', async () => {
    localStorage.setItem(AUTO_LOCK_STORAGE_KEY, String(MINUTE));
    await openVault();
    pass(MINUTE);
    expect(context.isLocked).toBe(true);
    await act(() => context.unlockWithPassword('right'));
    await turn();
    await turn();
    pass(MINUTE - 1);
    expect(context.isLocked).toBe(false);
    pass(1);
    expect(context.isLocked).toBe(true);
  });
});

describe('holds', () => {
  it('defer the lock by full timeouts while held; after the release it comes at the next expiry', async () => {
    localStorage.setItem(AUTO_LOCK_STORAGE_KEY, String(MINUTE));
    await openVault();
    const first = holdDesktopAutoLock();
    const second = holdDesktopAutoLock();
    pass(3 * MINUTE);
    expect(context.isLocked).toBe(false);

    // A second call of a release lowers the count no further: the other hold still keeps the lock away.
    first();
    first();
    pass(3 * MINUTE);
    expect(context.isLocked).toBe(false);

    pass(MINUTE / 2);
    second();
    pass(MINUTE / 2 - 1);
    expect(context.isLocked).toBe(false);
    pass(1);
    expect(context.isLocked).toBe(true);
    expect(getLockCause()).toBe('idle');
  });
});

describe('lock events from the host', () => {
  it.each([
    ['screen-lock', 'screen-lock'],
    ['sleep', 'sleep'],
    ['user-switch', 'user-switch'],
    // Not a host cause: the vault still locks, with no cause to show.
    ['idle', null],
    ['Screen-Lock', null],
    [{ cause: 'sleep' }, null],
  ])('lock an open vault: %j gives the cause %j', async (payload, cause) => {
    await openVault();
    setLockCause('idle');
    act(() => host.emit(LOCK_EVENT, payload));
    expect(context.isLocked).toBe(true);
    expect(getLockCause()).toBe(cause);
    await turn();
    expect(freshPages()).toEqual([{ cause }]);
  });

  it('change nothing while the vault is locked', async () => {
    await seedVaults([home]);
    render(
      <VaultProvider>
        <Page />
      </VaultProvider>,
    );
    await settle(() => !context.isLoading && context.vault !== null);
    setLockCause('idle');
    act(() => host.emit(LOCK_EVENT, 'sleep'));
    await turn();
    expect(getLockCause()).toBe('idle');
    expect(freshPages()).toEqual([]);
  });
});
