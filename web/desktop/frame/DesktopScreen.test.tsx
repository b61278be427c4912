import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { setImmediate as nextTurn } from 'node:timers';

import { wipeDEK } from '../../core/dataKey/holder';
import { VaultProvider } from '../../core/vault';
import { rejectWith, useFakeHost } from '../../test/fakeHost';
import { makeBackup } from '../../test/phoneBackups';
import { seedVaults } from '../../test/seedVault';
import { makeVault } from '../../test/vaultFixture';
import { ThemeProvider } from '../theme/ThemeProvider';
import { UPDATE_CHECKS_KEY } from '../updates/updates';
import { DesktopScreen } from './DesktopScreen';

jest.mock('../../core/host/ipc', () => jest.requireActual('../../test/fakeHost').fakeIpc);

jest.setTimeout(30_000);

const host = useFakeHost();
const home = makeVault({ salt: new Uint8Array(32).fill(3), password: 'right', name: 'Home' });

function mount() {
  render(
    <ThemeProvider>
      <VaultProvider>
        <DesktopScreen />
      </VaultProvider>
    </ThemeProvider>,
  );
}

async function settle(check: () => boolean): Promise<void> {
  const start = process.hrtime.bigint();
  // At least one turn, so that what the last change started (a storage read) lands inside act.
  do {
    if (process.hrtime.bigint() - start > 30_000_000_000n) throw new Error('The screen never settled');
    await act(() => new Promise<void>((resolve) => nextTurn(resolve)));
  } while (!check());
}

const shows = (text: string) => () => screen.queryByText(text) !== null;
const ONLY_HERE = 'Your desktop copy only opens on the computer that made it. Import your phone backup again.';
const KEYRING = "Bryndlemar needs your desktop's keyring (GNOME Keyring or KWallet). Install one, then try again.";
const WRONG_LENGTH = 'The stored database key has the wrong length';
const UNREADABLE = "The desktop copy on this computer couldn't be read. Try again, or restore your phone backup to replace it.";

// A user who answered the update question before; the update tests below start unasked.
beforeEach(() => {
  localStorage.setItem(UPDATE_CHECKS_KEY, 'off');
});

afterEach(() => {
  cleanup();
  wipeDEK();
  jest.restoreAllMocks();
  localStorage.clear();
});

describe('screen choice', () => {
  it('shows a spinner until the vault list has loaded, then setup when there is no vault', async () => {
    const release = host.pause('db_open');
    mount();
    expect(screen.getByTestId('desktop-screen')).toBeTruthy();
    expect(screen.getByLabelText('Loading Bryndlemar')).toBeTruthy();
    release();
    await settle(shows('Restore from your phone backup'));
    expect(screen.getByRole('heading').textContent).toBe('Bryndlemar on this computer');
    expect(screen.queryByLabelText('Loading Bryndlemar')).toBeNull();
  });

  // The copy here cannot be read: setup says why, offers the retry, and still offers the restore.
  it.each([
    ['the key no longer fits', 'db_open', { code: 'wrong-key', message: ONLY_HERE }, ONLY_HERE],
    ['no key is stored', 'db_open', { code: 'key-missing', message: ONLY_HERE }, ONLY_HERE],
    ['no secret store answers', 'db_open', { code: 'keyring-unavailable', message: 'x' }, KEYRING],
    ['the stored key is the wrong length', 'db_open', { code: 'keyring', message: `The keychain couldn't be used: ${WRONG_LENGTH}` },
      `The keychain couldn't be used: ${WRONG_LENGTH}`],
    ['the file is not a database', 'db_open', { code: 'sqlite', message: 'unable to open database file' }, UNREADABLE],
    ['a read of the vault list fails', 'db_all', { code: 'sqlite', message: 'database disk image is malformed' }, UNREADABLE],
  ])('says why setup shows when %s, and tries again', async (_case, cmd, failure, text) => {
    jest.spyOn(console, 'warn').mockImplementation(() => {});
    await seedVaults([home]);
    host.failNext(cmd, failure);
    mount();
    await settle(shows('Restore from your phone backup'));
    expect(screen.getByRole('alert').textContent).toBe(text);
    fireEvent.click(screen.getByRole('button', { name: 'Try again' }));
    await settle(() => screen.queryByLabelText('Master password') !== null);
    expect(screen.getByRole('heading').textContent).toBe('Home');
  });

  it('restores over a copy that no key opens; a file handed over meanwhile waits for the unlock', async () => {
    jest.spyOn(console, 'warn').mockImplementation(() => {});
    await seedVaults([home]);
    host.spoilLive('key-missing');
    mount();
    await settle(shows(ONLY_HERE));
    const backup = makeBackup({ version: 2, seed: 5, vaultName: 'Family' });
    host.nextPick = { bytes: new Uint8Array(backup.bytes), name: 'family.bryndlemar' };
    fireEvent.click(screen.getByRole('button', { name: 'Restore from your phone backup' }));
    await settle(() => screen.queryByLabelText('Backup passphrase') !== null);
    fireEvent.change(screen.getByLabelText('Backup passphrase'), { target: { value: backup.passphrase } });
    const release = host.pause('db_import_commit');
    fireEvent.keyDown(screen.getByLabelText('Backup passphrase'), { key: 'Enter' });
    await settle(() => host.calls.some((call) => call.cmd === 'db_import_commit'));
    host.emit('desktop-import-file', { Ok: host.handOver(new Uint8Array([1]), 'later.bryndlemar') });
    await settle(() => true);
    expect(screen.getByRole('button', { name: /Importing|Restoring/ })).toBeTruthy();
    release();
    await settle(() => screen.queryByLabelText('Master password') !== null);
    expect(screen.getByRole('heading', { name: 'Family' })).toBeTruthy();
    expect(screen.getByText('Unlock Bryndlemar first, then import. Once you unlock, later.bryndlemar opens here for import.')).toBeTruthy();
    expect(host.rows('SELECT name FROM vaults')).toEqual([{ name: 'Family' }]);
  });

  it('says nothing of a failure when there is simply no vault', async () => {
    mount();
    await settle(shows('Restore from your phone backup'));
    expect(screen.queryByRole('alert')).toBeNull();
    expect(screen.queryByRole('button', { name: 'Try again' })).toBeNull();
  });

  it('follows the vault: unlock while locked, the browser once open, unlock again after a lock', async () => {
    await seedVaults([home]);
    mount();
    await settle(() => screen.queryByLabelText('Master password') !== null);
    expect(screen.getByRole('heading').textContent).toBe('Home');

    fireEvent.change(screen.getByLabelText('Master password'), { target: { value: 'right' } });
    fireEvent.click(screen.getByRole('button', { name: 'Unlock' }));
    const lockButton = { name: 'Lock. Shortcut: Control or Command L' };
    await settle(() => screen.queryByRole('button', lockButton) !== null);
    expect(screen.getByRole('heading', { name: 'Home' })).toBeTruthy();
    expect(screen.queryByLabelText('Master password')).toBeNull();

    fireEvent.click(screen.getByRole('button', lockButton));
    await settle(() => screen.queryByLabelText('Master password') !== null);
    expect(screen.getByTestId('desktop-screen')).toBeTruthy();
  });
});

describe('locking', () => {
  const freshPages = () => host.calls.filter((c) => c.cmd === 'lock_fresh_page').map((c) => c.args);

  it('shows the cause the host kept across the fresh page; an explicit lock later asks for one without a cause', async () => {
    host.handle('lock_cause_take', () => 'sleep');
    await seedVaults([home]);
    mount();
    await settle(shows('Bryndlemar locked because your computer went to sleep.'));
    expect(host.calls.filter((c) => c.cmd === 'lock_cause_take')).toHaveLength(1);

    fireEvent.change(screen.getByLabelText('Master password'), { target: { value: 'right' } });
    fireEvent.click(screen.getByRole('button', { name: 'Unlock' }));
    await settle(() => screen.queryByRole('button', { name: 'Lock. Shortcut: Control or Command L' }) !== null);
    expect(freshPages()).toEqual([]);

    fireEvent.click(screen.getByRole('button', { name: 'Lock. Shortcut: Control or Command L' }));
    await settle(() => screen.queryByLabelText('Master password') !== null);
    expect(freshPages()).toEqual([{ cause: null }]);
    expect(screen.queryByRole('alert')).toBeNull();
  });
});

describe('host events', () => {
  it('shows the host text of a refused drop, and ignores menu ids of screens not shown', async () => {
    mount();
    await settle(shows('Restore from your phone backup'));
    act(() => {
      host.emit('desktop-menu', 'copy-password');
      host.emit('desktop-import-file', { Err: { message: 'Drop one backup file at a time.' } });
    });
    await settle(shows('Drop one backup file at a time.'));
  });
});

describe('settings', () => {
  const lockButton = { name: 'Lock. Shortcut: Control or Command L' };
  const beneath = () => screen.getByTestId('desktop-screen').firstElementChild as HTMLElement;
  const settingsSheet = () => screen.queryByRole('dialog', { name: 'Settings' });
  const escape = () => fireEvent.keyDown(window, { key: 'Escape' });

  async function openVault() {
    await seedVaults([home]);
    mount();
    await settle(() => screen.queryByLabelText('Master password') !== null);
    fireEvent.change(screen.getByLabelText('Master password'), { target: { value: 'right' } });
    fireEvent.click(screen.getByRole('button', { name: 'Unlock' }));
    await settle(() => screen.queryByRole('button', lockButton) !== null);
  }

  it('opens from the sidebar over an inert browser and lets it go again with Done', async () => {
    await openVault();
    fireEvent.click(screen.getByRole('button', { name: 'Settings. Shortcut: Control or Command comma' }));
    await settle(() => settingsSheet() !== null);
    expect(beneath().hasAttribute('inert')).toBe(true);
    expect(within(settingsSheet() as HTMLElement).getByText(/^Home \u00b7 restored /)).toBeTruthy();

    fireEvent.click(within(settingsSheet() as HTMLElement).getByRole('button', { name: 'Done' }));
    await settle(() => settingsSheet() === null);
    expect(beneath().hasAttribute('inert')).toBe(false);
  });

  it('opens for the menu action on the setup screen too', async () => {
    mount();
    await settle(shows('Restore from your phone backup'));
    act(() => host.emit('desktop-menu', 'settings'));
    await settle(() => settingsSheet() !== null);
    expect(beneath().hasAttribute('inert')).toBe(true);
    escape();
    await settle(() => settingsSheet() === null);
    expect(beneath().hasAttribute('inert')).toBe(false);
  });

  it('lies under an import sheet opened first, and Escape closes the sheet on top first', async () => {
    await openVault();
    act(() => host.emit('desktop-menu', 'import'));
    await settle(() => screen.queryByTestId('import-sheet') !== null);
    act(() => host.emit('desktop-menu', 'settings'));
    await settle(() => settingsSheet() !== null);
    const importSheet = screen.getByTestId('import-sheet');
    expect((settingsSheet() as HTMLElement).compareDocumentPosition(importSheet) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();

    escape();
    await settle(() => screen.queryByTestId('import-sheet') === null);
    expect(settingsSheet()).not.toBeNull();
    escape();
    await settle(() => settingsSheet() === null);
  });
});

describe('receiving from the phone', () => {
  const receiveSheet = () => screen.queryByTestId('receive-sheet');
  const beneath = () => screen.getByTestId('desktop-screen').firstElementChild as HTMLElement;

  it("opens from the setup screen's button and from the menu, over an inert screen, and cancels on close", async () => {
    host.handle('transfer_cancel', () => null);
    mount();
    await settle(shows('Restore from your phone backup'));
    fireEvent.click(screen.getByRole('button', { name: 'Receive from your phone' }));
    await settle(() => receiveSheet() !== null);
    expect(beneath().hasAttribute('inert')).toBe(true);
    fireEvent.keyDown(window, { key: 'Escape' });
    await settle(() => receiveSheet() === null);
    expect(beneath().hasAttribute('inert')).toBe(false);
    expect(host.calls.filter((c) => c.cmd === 'transfer_cancel')).toHaveLength(1);

    act(() => host.emit('desktop-menu', 'receive'));
    await settle(() => receiveSheet() !== null);
  });

  it('asks to unlock first while a vault is locked', async () => {
    await seedVaults([home]);
    mount();
    await settle(() => screen.queryByLabelText('Master password') !== null);
    act(() => host.emit('desktop-menu', 'receive'));
    await settle(shows('Unlock Bryndlemar first, then receive.'));
    expect(receiveSheet()).toBeNull();
    expect(host.calls.filter((c) => c.cmd.startsWith('transfer_'))).toEqual([]);
  });
});

describe('updates', () => {
  const beneath = () => screen.getByTestId('desktop-screen').firstElementChild as HTMLElement;
  const dialog = () => screen.queryByRole('alertdialog');
  const escape = () => fireEvent.keyDown(window, { key: 'Escape' });
  const button = (name: string) => within(dialog() as HTMLElement).getByRole('button', { name });
  const ASK =
    'Check for updates automatically? This contacts downloads.bryndlemar.app, which sees your internet address and app version. Nothing from your vault is sent.';

  it('asks once at the first start over an inert screen; Escape answers "No" and it never asks again', async () => {
    localStorage.removeItem(UPDATE_CHECKS_KEY);
    mount();
    await settle(shows(ASK));
    expect(beneath().hasAttribute('inert')).toBe(true);
    // "No" first, left of "Check automatically".
    expect(within(dialog() as HTMLElement).getAllByRole('button').map((b) => b.textContent)).toEqual(['No', 'Check automatically']);
    escape();
    await settle(() => dialog() === null);
    expect(localStorage.getItem(UPDATE_CHECKS_KEY)).toBe('off');
    expect(beneath().hasAttribute('inert')).toBe(false);
    expect(host.calls.some((c) => c.cmd === 'update_check')).toBe(false);

    cleanup();
    mount();
    await settle(shows('Restore from your phone backup'));
    expect(dialog()).toBeNull();
  });

  it('checks at load with "on" and offers a release; installing cannot be dismissed and a failure says why', async () => {
    localStorage.setItem(UPDATE_CHECKS_KEY, 'on');
    host.handle('update_check', () => ({ available: true, version: '1.0.1' }));
    const release = host.pause('update_install');
    host.failNext('update_install', 'refused');
    mount();
    await settle(shows('Update available: Bryndlemar 1.0.1. Install and restart?'));
    fireEvent.click(button('Install and restart'));
    await settle(shows('Installing the update\u2026'));
    escape();
    fireEvent.click(screen.getByTestId('confirm-dialog-scrim'));
    fireEvent.click(button('OK'));
    expect(screen.getByText('Installing the update\u2026')).toBeTruthy();
    release();
    await settle(shows("This update couldn't be verified, so it wasn't installed. Download Bryndlemar from bryndlemar.app."));
    fireEvent.click(button('OK'));
    await settle(() => dialog() === null);
  });

  it.each([
    ['nothing newer', () => ({ available: false, version: null }), "You're up to date."],
    ['offline', () => rejectWith('offline'), "Couldn't check for updates. Try again later."],
    ['any other error', () => rejectWith('Command update_check not found'), "The update didn't install. Download Bryndlemar from bryndlemar.app."],
  ])('Help \u203a Check for updates shows %s, with "off" stored', async (_name, reply, text) => {
    host.handle('update_check', reply);
    mount();
    await settle(shows('Restore from your phone backup'));
    act(() => host.emit('desktop-menu', 'updates'));
    await settle(shows(text));
    escape();
    await settle(() => dialog() === null);
  });

  it('takes the choice of the settings sheet, and "Check automatically" checks at once', async () => {
    host.handle('update_check', () => ({ available: false, version: null }));
    mount();
    await settle(shows('Restore from your phone backup'));
    act(() => host.emit('desktop-menu', 'settings'));
    const updates = () => within(screen.getByRole('radiogroup', { name: 'Updates' }));
    await settle(() => screen.queryByRole('radiogroup', { name: 'Updates' }) !== null);
    expect(updates().getByRole('radio', { name: "Don't check" }).getAttribute('aria-checked')).toBe('true');
    fireEvent.click(updates().getByRole('radio', { name: 'Check automatically' }));
    await settle(() => host.calls.some((c) => c.cmd === 'update_check'));
    expect(localStorage.getItem(UPDATE_CHECKS_KEY)).toBe('on');
    expect(updates().getByRole('radio', { name: 'Check automatically' }).getAttribute('aria-checked')).toBe('true');
    // An automatic check that finds nothing says nothing.
    await settle(() => true);
    expect(dialog()).toBeNull();
  });
});
