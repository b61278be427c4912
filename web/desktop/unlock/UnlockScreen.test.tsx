import AsyncStorage from '@react-native-async-storage/async-storage';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { setImmediate as nextTurn } from 'node:timers';
import { Text } from 'react-native';

import { wipeDEK } from '../../core/dataKey/holder';
import { useVault, VaultProvider } from '../../core/vault';
import { useFakeHost } from '../../test/fakeHost';
import { seedVaults } from '../../test/seedVault';
import { makeVault, type VaultMaterial } from '../../test/vaultFixture';
import { TAKES_INPUT_ATTRIBUTE } from '../frame/takesInput';
import { getLockCause, setLockCause } from '../lock/lockCause';
import { ThemeProvider } from '../theme/ThemeProvider';
import { LOCKOUT_STORAGE_KEY } from './lockout';
import { UnlockScreen } from './UnlockScreen';

jest.mock('../../core/host/ipc', () => jest.requireActual('../../test/fakeHost').fakeIpc);

useFakeHost();

const SALT = new Uint8Array(32).fill(7);
const home = makeVault({ salt: SALT, password: 'right', name: 'Home', createdAt: '2026-02-01T00:00:00.000Z' });
const older = makeVault({ salt: SALT, password: 'right', name: 'Older', createdAt: '2026-01-01T00:00:00.000Z' });
const T0 = Date.parse('2026-06-01T12:00:00.000Z');

const TEXT = {
  twoTries: "That password isn't right. 2 tries before a short wait.",
  oneTry: "That password isn't right. 1 try before a short wait.",
  wait: (seconds: number) => `Too many tries. Try again in ${seconds} seconds.`,
  failed: "Bryndlemar couldn't open this vault. Quit Bryndlemar, open it again and try once more.",
};

function Harness() {
  const { isLoading, isLocked, vault } = useVault();
  if (isLoading) return null;
  return isLocked ? <UnlockScreen /> : <Text>Unlocked {vault?.name}</Text>;
}

// Key derivation runs on Node's thread pool; yield to the event loop (never to a faked timer) until
// the screen shows what the test waits for.
async function settle(check: () => boolean): Promise<void> {
  const start = process.hrtime.bigint();
  // At least one turn, so that what the last change started (a storage read) lands inside act.
  do {
    if (process.hrtime.bigint() - start > 30_000_000_000n) throw new Error('The screen never settled');
    await act(() => new Promise<void>((resolve) => nextTurn(resolve)));
  } while (!check());
}

const shows = (text: string) => () => screen.queryByText(text) !== null;

async function mount(vaults: VaultMaterial[] = [home]): Promise<void> {
  await seedVaults(vaults);
  await renderScreen();
}

async function renderScreen(): Promise<void> {
  render(
    <ThemeProvider>
      <VaultProvider>
        <Harness />
      </VaultProvider>
    </ThemeProvider>,
  );
  await settle(() => screen.queryByLabelText('Master password') !== null);
  // The stored count is read once the screen mounts; the button waits for it.
  await act(() => new Promise<void>((resolve) => nextTurn(resolve)));
}

const field = () => screen.getByLabelText('Master password') as HTMLInputElement;
const unlockButton = () => screen.getByRole('button', { name: 'Unlock' });
const type = (text: string) => fireEvent.change(field(), { target: { value: text } });
const pressEnter = () => fireEvent.keyDown(field(), { key: 'Enter' });

async function tryPassword(password: string, until: () => boolean): Promise<void> {
  type(password);
  pressEnter();
  await settle(until);
}

const stored = () => AsyncStorage.getItem(LOCKOUT_STORAGE_KEY);

afterEach(async () => {
  cleanup();
  document.documentElement.removeAttribute(TAKES_INPUT_ATTRIBUTE);
  jest.useRealTimers();
  jest.restoreAllMocks();
  wipeDEK();
  setLockCause(null);
  await AsyncStorage.clear();
});

describe('unlocking', () => {
  it('opens the vault with the right password, clearing the cause and the stored count', async () => {
    setLockCause('idle');
    await AsyncStorage.setItem(LOCKOUT_STORAGE_KEY, '{"attempts":2,"until":null}');
    await mount();
    expect(screen.getByRole('heading').textContent).toBe('Home');
    expect(screen.getByRole('alert').textContent).toBe("Bryndlemar locked because it wasn't used for a while.");
    expect(screen.queryByRole('radiogroup')).toBeNull();

    type('right');
    fireEvent.click(unlockButton());
    await settle(shows('Unlocked Home'));
    expect(getLockCause()).toBeNull();
    await settle(() => localStorage.getItem(LOCKOUT_STORAGE_KEY) === null);
  });

  it('keeps the count and the password after a failure that is not a wrong password', async () => {
    const broken = makeVault({ salt: SALT, password: 'right', name: 'Broken', checkText: 'something else' });
    await AsyncStorage.setItem(LOCKOUT_STORAGE_KEY, '{"attempts":1,"until":null}');
    await mount([broken]);
    await tryPassword('right', shows(TEXT.failed));
    expect(field().value).toBe('right');
    await expect(stored()).resolves.toBe('{"attempts":1,"until":null}');
  });

  it('switches vaults without touching the typed password or the count', async () => {
    await mount([older, home]);
    const group = screen.getByRole('radiogroup', { name: 'Vault' });
    const options = () => [...group.querySelectorAll('[role="radio"]')].map((o) => `${o.textContent}:${o.getAttribute('aria-checked')}`);
    expect(options()).toEqual(['Home:true', 'Older:false']);
    type('half typed');
    fireEvent.click(screen.getByRole('radio', { name: 'Older' }));
    expect(options()).toEqual(['Home:false', 'Older:true']);
    expect(screen.getByRole('heading').textContent).toBe('Older');
    expect(field().value).toBe('half typed');
    await expect(stored()).resolves.toBeNull();
  });
});

describe('lockout', () => {
  it('warns twice, then waits 30 seconds counting down, and waits again for every later wrong password', async () => {
    jest.useFakeTimers({ now: T0, doNotFake: ['hrtime', 'nextTick', 'queueMicrotask'] });
    await mount();

    await tryPassword('wrong', shows(TEXT.twoTries));
    expect(field().value).toBe('');
    await tryPassword('wrong', shows(TEXT.oneTry));
    await tryPassword('wrong', shows(TEXT.wait(30)));
    await expect(stored()).resolves.toBe(`{"attempts":3,"until":${T0 + 30_000}}`);
    expect(field().readOnly).toBe(true);
    expect(unlockButton().getAttribute('aria-disabled')).toBe('true');

    // Enter during the wait is ignored.
    type('right');
    pressEnter();
    await act(() => new Promise<void>((resolve) => nextTurn(resolve)));
    expect(screen.queryByText('Unlocked Home')).toBeNull();

    act(() => jest.advanceTimersByTime(1_000));
    expect(screen.getByRole('alert').textContent).toBe(TEXT.wait(29));
    act(() => jest.advanceTimersByTime(29_000));
    expect(screen.queryByRole('alert')).toBeNull();
    expect(field().readOnly).toBe(false);

    // The end of a wait does not reset the count.
    await tryPassword('wrong', shows(TEXT.wait(30)));
    act(() => jest.advanceTimersByTime(30_000));
    await tryPassword('wrong', shows(TEXT.wait(60)));
    await expect(stored()).resolves.toBe(`{"attempts":5,"until":${T0 + 60_000 + 60_000}}`);
  });

  it('goes on with a wait stored before a restart, never longer than its count imposes', async () => {
    jest.useFakeTimers({ now: T0, doNotFake: ['hrtime', 'nextTick', 'queueMicrotask'] });
    await AsyncStorage.setItem(LOCKOUT_STORAGE_KEY, JSON.stringify({ attempts: 10, until: T0 + 120_000 }));
    await mount();
    expect(screen.getByRole('alert').textContent).toBe(TEXT.wait(120));
    expect(unlockButton().getAttribute('aria-disabled')).toBe('true');
    cleanup();

    // A clock set back by an hour must not keep the user out for an hour.
    await AsyncStorage.setItem(LOCKOUT_STORAGE_KEY, JSON.stringify({ attempts: 3, until: T0 + 3_600_000 }));
    await renderScreen();
    expect(screen.getByRole('alert').textContent).toBe(TEXT.wait(30));
  });

  it.each(['not json', '{"attempts":"3","until":null}', '[3]'])('counts the stored value %s as no failures', async (value) => {
    await AsyncStorage.setItem(LOCKOUT_STORAGE_KEY, value);
    await mount();
    await tryPassword('wrong', shows(TEXT.twoTries));
  });

  it('takes no password before the stored count is known, so a quick submit cannot reset it', async () => {
    const takesInput = () => document.documentElement.hasAttribute(TAKES_INPUT_ATTRIBUTE);
    let answer!: (value: string) => void;
    const getItem = AsyncStorage.getItem.bind(AsyncStorage);
    jest
      .spyOn(AsyncStorage, 'getItem')
      .mockImplementation((key: string) =>
        key === LOCKOUT_STORAGE_KEY ? new Promise<string | null>((resolve) => (answer = resolve)) : getItem(key),
      );
    await mount();
    type('wrong');
    pressEnter();
    fireEvent.click(unlockButton());
    await act(() => new Promise<void>((resolve) => nextTurn(resolve)));
    expect(unlockButton().getAttribute('aria-disabled')).toBe('true');
    expect(unlockButton().getAttribute('aria-busy')).toBe('false');
    expect(screen.queryByRole('alert')).toBeNull();
    // Until then the program keeps the user's keys and clicks from the page.
    expect(takesInput()).toBe(false);

    await act(async () => answer('{"attempts":9,"until":null}'));
    expect(takesInput()).toBe(true);
    await tryPassword('wrong', () => screen.queryByRole('alert')?.textContent === TEXT.wait(300));
  });

  it('still shows the count when it cannot be stored', async () => {
    jest.spyOn(AsyncStorage, 'setItem').mockRejectedValue(new Error('quota'));
    await mount();
    await tryPassword('wrong', shows(TEXT.twoTries));
    expect(field().value).toBe('');
  });
});
