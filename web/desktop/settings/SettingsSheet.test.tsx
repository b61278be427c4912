import AsyncStorage from '@react-native-async-storage/async-storage';
import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { setImmediate as nextTurn } from 'node:timers';
import { useState } from 'react';

import { wipeDEK } from '../../core/dataKey/holder';
import { useVault, VaultProvider, type VaultContextValue } from '../../core/vault';
import { useFakeHost } from '../../test/fakeHost';
import { installMatchMedia, type FakeMedia } from '../../test/fakeMatchMedia';
import { seedVaults } from '../../test/seedVault';
import { makeVault } from '../../test/vaultFixture';
import { AUTO_LOCK_STORAGE_KEY } from '../lock/autoLockSetting';
import { useDesktopAutoLock } from '../lock/useDesktopAutoLock';
import { ThemeProvider, useTheme, type ThemeContextValue } from '../theme/ThemeProvider';
import type { UpdateChecks } from '../updates/updates';
import { DESKTOP_APPEARANCE_KEY } from './appearance';
import { SettingsSheet } from './SettingsSheet';

jest.mock('../../core/host/ipc', () => jest.requireActual('../../test/fakeHost').fakeIpc);
jest.setTimeout(30_000);

const host = useFakeHost();
const MARCH = '2026-03-10T08:00:00.000Z';
const JULY = '2025-07-04T12:00:00.000Z';
const home = makeVault({ salt: new Uint8Array(32).fill(7), password: 'right', name: 'Home', createdAt: MARCH });
const work = makeVault({ salt: new Uint8Array(32).fill(8), password: 'other', name: 'Work', createdAt: JULY });

const TEXT = {
  alsoLocks: 'Bryndlemar also locks when your computer sleeps, locks or switches user.',
  capture:
    "On Linux, Bryndlemar can't block screenshots or screen recording. On Mac, some screen-recording apps can still capture the window.",
  readOnly: 'To add or change something, use your phone. The desktop copy is for viewing, copying and printing.',
  version: 'Bryndlemar for desktop 0.0.0-test',
  updatesHint: 'Help \u203a Check for updates always works.',
};

let theme: ThemeContextValue;
let vault: VaultContextValue;
function Probe({ autoLock = false }: { autoLock?: boolean }) {
  theme = useTheme();
  vault = useVault();
  return autoLock ? <AutoLock /> : null;
}
function AutoLock() {
  useDesktopAutoLock();
  return null;
}

function mount({ autoLock = false, updateChecks = null as UpdateChecks | null, onUpdateChecks = jest.fn() } = {}) {
  const onClose = jest.fn();
  render(
    <ThemeProvider>
      <VaultProvider>
        <Probe autoLock={autoLock} />
        <SettingsSheet onClose={onClose} updateChecks={updateChecks} onUpdateChecks={onUpdateChecks} />
      </VaultProvider>
    </ThemeProvider>,
  );
  return onClose;
}

async function turn(): Promise<void> {
  await act(() => new Promise<void>((resolve) => nextTurn(resolve)));
}

async function settle(check: () => boolean): Promise<void> {
  const start = process.hrtime.bigint();
  do {
    if (process.hrtime.bigint() - start > 20_000_000_000n) throw new Error('The sheet never settled');
    await turn();
  } while (!check());
}

const shows = (text: string) => () => screen.queryByText(text) !== null;
const group = (name: string) => within(screen.getByRole('radiogroup', { name }));
const chosen = (name: string) =>
  group(name)
    .getAllByRole('radio')
    .filter((radio) => radio.getAttribute('aria-checked') === 'true')
    .map((radio) => radio.getAttribute('aria-label'));
const choose = (groupName: string, option: string) => fireEvent.click(group(groupName).getByRole('radio', { name: option }));
const restored = (iso: string) =>
  new Intl.DateTimeFormat(undefined, { day: 'numeric', month: 'short', year: 'numeric' }).format(new Date(iso));

afterEach(async () => {
  cleanup();
  jest.useRealTimers();
  jest.restoreAllMocks();
  wipeDEK();
  await AsyncStorage.clear();
});

describe('layout', () => {
  it('shows, in order, the title, the choices, the notes, one line per vault, the version and the read-only line', async () => {
    await seedVaults([home, work]);
    mount();
    await settle(() => shows(TEXT.version)() && screen.queryByText(/^Work/) !== null);

    const dialog = screen.getByRole('dialog', { name: 'Settings' });
    expect(dialog.getAttribute('aria-modal')).toBe('true');
    expect(within(dialog).getByRole('heading').textContent).toBe('Settings');
    expect(group('Appearance').getAllByRole('radio').map((r) => r.textContent)).toEqual(['Match system', 'Light', 'Dark']);
    expect(group('Lock after no use').getAllByRole('radio').map((r) => r.textContent)).toEqual([
      '1 minute',
      '5 minutes',
      '15 minutes',
      '30 minutes',
    ]);

    const homeLine = `Home \u00b7 restored ${restored(MARCH)}`;
    const workLine = `Work \u00b7 restored ${restored(JULY)}`;
    expect(restored(MARCH)).toMatch(/10/);
    expect(restored(MARCH)).toMatch(/2026/);
    const order = [
      'Settings',
      'APPEARANCE',
      'Match system',
      'LOCK AFTER NO USE',
      '30 minutes',
      TEXT.alsoLocks,
      TEXT.capture,
      'UPDATES',
      'Check automatically',
      "Don't check",
      TEXT.updatesHint,
      'ABOUT THIS COPY',
      homeLine,
      workLine,
      TEXT.version,
      TEXT.readOnly,
      'Done',
    ];
    const text = dialog.textContent ?? '';
    const positions = order.map((part) => text.indexOf(part));
    expect(positions.every((at) => at >= 0)).toBe(true);
    expect([...positions].sort((a, b) => a - b)).toEqual(positions);
  });

  it('shows only the heading of "About this copy" without a vault, and no version line until the version is known', async () => {
    const release = host.pause('plugin:app|version');
    mount();
    await settle(() => !vault.isLoading);
    expect(screen.getByText('ABOUT THIS COPY')).toBeTruthy();
    expect(screen.queryByText(/restored/)).toBeNull();
    expect(screen.queryByText(/^Bryndlemar for desktop/)).toBeNull();
    expect(screen.getByText(TEXT.readOnly)).toBeTruthy();
    release();
    await settle(shows(TEXT.version));
  });

  it('leaves the version line out when the version cannot be read', async () => {
    host.failNext('plugin:app|version', 'no app info');
    mount();
    await settle(() => !vault.isLoading && chosen('Lock after no use').length === 1);
    await turn();
    expect(screen.queryByText(/^Bryndlemar for desktop/)).toBeNull();
  });
});

describe('auto-lock', () => {
  it.each([
    ['nothing', null, ['5 minutes']],
    ['"900000"', '900000', ['15 minutes']],
    ['"60000"', '60000', ['1 minute']],
    // The timer runs for five minutes on a time that is not offered, and the sheet says so.
    ['"120000"', '120000', ['5 minutes']],
  ])('with %s stored selects %j', async (_name, stored, expected) => {
    if (stored !== null) localStorage.setItem(AUTO_LOCK_STORAGE_KEY, stored);
    mount();
    await settle(() => chosen('Lock after no use').length > 0);
    expect(chosen('Lock after no use')).toEqual(expected);
  });

  it('selects none while the time cannot be read', async () => {
    jest.spyOn(AsyncStorage, 'getItem').mockRejectedValue(new Error('storage gone'));
    mount();
    await settle(shows(TEXT.version));
    expect(chosen('Lock after no use')).toEqual([]);
  });

  it('shows the choice at once and stores it', async () => {
    mount();
    await settle(() => chosen('Lock after no use').length > 0);
    choose('Lock after no use', '30 minutes');
    expect(chosen('Lock after no use')).toEqual(['30 minutes']);
    await turn();
    expect(localStorage.getItem(AUTO_LOCK_STORAGE_KEY)).toBe('1800000');
  });

  it('goes back to the stored time when the choice cannot be stored', async () => {
    localStorage.setItem(AUTO_LOCK_STORAGE_KEY, '900000');
    mount();
    await settle(() => chosen('Lock after no use').length > 0);
    jest.spyOn(AsyncStorage, 'setItem').mockRejectedValueOnce(new Error('storage full'));
    choose('Lock after no use', '1 minute');
    expect(chosen('Lock after no use')).toEqual(['1 minute']);
    await settle(() => chosen('Lock after no use')[0] === '15 minutes');
    expect(localStorage.getItem(AUTO_LOCK_STORAGE_KEY)).toBe('900000');
  });

  it('restarts a running idle timer with the chosen time', async () => {
    jest.useFakeTimers({ doNotFake: ['hrtime', 'nextTick', 'queueMicrotask', 'setImmediate'] });
    await seedVaults([home]);
    mount({ autoLock: true });
    await settle(() => !vault.isLoading && chosen('Lock after no use').length > 0);
    await act(() => vault.unlockWithPassword('right'));
    await turn();
    await turn();

    act(() => jest.advanceTimersByTime(30_000));
    choose('Lock after no use', '1 minute');
    await turn();
    await turn();
    // Five minutes would have run until 300 s; one minute from the choice ends at 90 s.
    act(() => jest.advanceTimersByTime(60_000 - 1));
    expect(vault.isLocked).toBe(false);
    act(() => jest.advanceTimersByTime(1));
    expect(vault.isLocked).toBe(true);
  });
});

describe('updates', () => {
  it.each<[UpdateChecks | null, string]>([
    [null, "Don't check"],
    ['off', "Don't check"],
    ['on', 'Check automatically'],
  ])('with the choice %j selects %j and hands a new choice to the screen', async (updateChecks, selected) => {
    const onUpdateChecks = jest.fn();
    mount({ updateChecks, onUpdateChecks });
    await settle(shows(TEXT.version));
    expect(chosen('Updates')).toEqual([selected]);
    choose('Updates', 'Check automatically');
    choose('Updates', "Don't check");
    expect(onUpdateChecks.mock.calls).toEqual([['on'], ['off']]);
  });
});

describe('appearance', () => {
  let media: FakeMedia | undefined;
  afterEach(() => media?.restore());

  it('selects the current preference; a choice switches the theme at once and is kept, "Match system" forgets it', async () => {
    media = installMatchMedia({ '(prefers-color-scheme: dark)': false });
    mount();
    await settle(shows(TEXT.version));
    expect(chosen('Appearance')).toEqual(['Match system']);
    expect(theme.isDark).toBe(false);

    choose('Appearance', 'Dark');
    expect(theme).toMatchObject({ isDark: true, colorSchemePreference: 'dark' });
    expect(chosen('Appearance')).toEqual(['Dark']);
    await turn();
    expect(localStorage.getItem(DESKTOP_APPEARANCE_KEY)).toBe('dark');

    choose('Appearance', 'Light');
    act(() => media?.set('(prefers-color-scheme: dark)', true));
    expect(theme).toMatchObject({ isDark: false, colorSchemePreference: 'light' });
    expect(localStorage.getItem(DESKTOP_APPEARANCE_KEY)).toBe('light');

    choose('Appearance', 'Match system');
    expect(theme).toMatchObject({ isDark: true, colorSchemePreference: 'system' });
    await turn();
    expect(localStorage.getItem(DESKTOP_APPEARANCE_KEY)).toBeNull();
  });

  it('keeps the chosen look for this page when it cannot be stored', async () => {
    mount();
    await settle(shows(TEXT.version));
    jest.spyOn(AsyncStorage, 'setItem').mockRejectedValueOnce(new Error('storage full'));
    choose('Appearance', 'Dark');
    await turn();
    expect(theme.isDark).toBe(true);
    expect(chosen('Appearance')).toEqual(['Dark']);
  });
});

describe('closing', () => {
  it.each([
    ['Escape', () => fireEvent.keyDown(window, { key: 'Escape' })],
    ['the backdrop', () => fireEvent.click(screen.getByTestId('settings-sheet-scrim'))],
    ['Done', () => fireEvent.click(within(screen.getByRole('dialog')).getByRole('button', { name: 'Done' }))],
  ])('%s closes the sheet, and nothing behind it sees the key', async (_name, close) => {
    const behind = jest.fn();
    window.addEventListener('keydown', behind);
    try {
      const onClose = mount();
      await settle(shows(TEXT.version));
      close();
      expect(onClose).toHaveBeenCalledTimes(1);
      expect(behind).not.toHaveBeenCalled();
    } finally {
      window.removeEventListener('keydown', behind);
    }
  });

  it('labels the backdrop "Done" for assistive technology', async () => {
    mount();
    await settle(shows(TEXT.version));
    expect(screen.getByTestId('settings-sheet-scrim').getAttribute('aria-label')).toBe('Done');
  });
});

describe('choices from the keyboard', () => {
  // The screen keeps the update choice and hands it back, as the desktop screen does.
  function Screen() {
    const [checks, setChecks] = useState<UpdateChecks | null>('off');
    return <SettingsSheet onClose={() => {}} updateChecks={checks} onUpdateChecks={setChecks} />;
  }
  function mountWithChoices() {
    render(
      <ThemeProvider>
        <VaultProvider>
          <Probe />
          <Screen />
        </VaultProvider>
      </ThemeProvider>,
    );
  }
  const stops = (name: string) =>
    group(name)
      .getAllByRole('radio')
      .filter((radio) => radio.tabIndex === 0)
      .map((radio) => radio.getAttribute('aria-label'));
  const focused = () => document.activeElement?.getAttribute('aria-label');
  const key = (name: string) => fireEvent.keyDown(document.activeElement ?? document.body, { key: name });

  it('opens on the chosen look; each group is one stop of the Tab key, at its chosen option', async () => {
    mountWithChoices();
    await settle(() => chosen('Lock after no use').length > 0);
    expect(focused()).toBe('Match system');
    expect([stops('Appearance'), stops('Lock after no use'), stops('Updates')]).toEqual([['Match system'], ['5 minutes'], ["Don't check"]]);
    // The choice can change while the focus stays put (a click that does not focus, the update
    // question answered over the sheet); the stop follows the choice all the same.
    act(() => group('Updates').getByRole('radio', { name: "Don't check" }).focus());
    choose('Updates', 'Check automatically');
    expect(stops('Updates')).toEqual(['Check automatically']);
  });

  it.each([
    ['ArrowRight', 'Match system', 'Light'],
    ['ArrowDown', 'Match system', 'Light'],
    ['ArrowLeft', 'Match system', 'Dark'],
    ['ArrowUp', 'Light', 'Match system'],
    ['ArrowRight', 'Dark', 'Match system'],
  ])('%s on %s chooses %s and takes the focus there', async (arrow, from, to) => {
    mountWithChoices();
    await settle(() => chosen('Lock after no use').length > 0);
    choose('Appearance', from);
    act(() => group('Appearance').getByRole('radio', { name: from }).focus());
    key(arrow);
    expect([chosen('Appearance'), focused(), stops('Appearance')]).toEqual([[to], to, [to]]);
    expect(theme.colorSchemePreference).toBe({ 'Match system': 'system', Light: 'light', Dark: 'dark' }[to]);
  });

  it('with nothing chosen, stops at the first option, and an arrow chooses the next', async () => {
    jest.spyOn(AsyncStorage, 'getItem').mockRejectedValue(new Error('storage gone'));
    mountWithChoices();
    await settle(shows(TEXT.version));
    expect(stops('Lock after no use')).toEqual(['1 minute']);
    act(() => group('Lock after no use').getByRole('radio', { name: '1 minute' }).focus());
    key('ArrowRight');
    expect([chosen('Lock after no use'), focused()]).toEqual([['5 minutes'], '5 minutes']);
  });
});
