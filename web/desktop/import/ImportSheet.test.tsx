import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { setImmediate as nextTurn } from 'node:timers';

import { importPhoneBackup, PICKED_BACKUP_URI } from '../../core/backup';
import { pickedBackupFile, type PickedInfo } from '../../core/host/fileBridge';
import { useFakeHost } from '../../test/fakeHost';
import { makeBackup, pickBackup, type BackupOptions } from '../../test/phoneBackups';
import { isDesktopAutoLockHeld } from '../lock/autoLockHold';
import { ThemeProvider } from '../theme/ThemeProvider';
import { ImportSheet, type ImportOutcome, type ImportSheetProps } from './ImportSheet';
import { when } from './importText';

jest.mock('../../core/host/ipc', () => jest.requireActual('../../test/fakeHost').fakeIpc);
jest.setTimeout(60_000);

const host = useFakeHost();
const VAULT_ID = '6f1c1a52-7d4e-4c55-9a53-0d6e3f3a9b10';
const JAN = '2026-01-10T08:00:00.000Z';
const FEB = '2026-02-10T08:00:00.000Z';
const MAR = '2026-03-10T08:00:00.000Z';

const TEXT = {
  wrongPassphrase: "That passphrase didn't open this backup. It's the backup passphrase, not your master password.",
  deleted: 'The backup file was deleted.',
};

async function settle(check: () => boolean): Promise<void> {
  const start = process.hrtime.bigint();
  do {
    if (process.hrtime.bigint() - start > 45_000_000_000n) throw new Error('The sheet never settled');
    await act(() => new Promise<void>((resolve) => nextTurn(resolve)));
  } while (!check());
}

const shows = (text: string | RegExp) => () => screen.queryByText(text) !== null;
// The scrim is a button labelled "Close" too; the sheet's own buttons come after it.
const button = (name: string) => screen.getAllByRole('button', { name }).at(-1) as HTMLElement;
const isDisabled = (name: string) => button(name).getAttribute('aria-disabled') === 'true';
const passphraseField = () => screen.getByLabelText('Backup passphrase') as HTMLInputElement;
const escape = () => fireEvent.keyDown(window, { key: 'Escape' });

interface Mounted {
  props: ImportSheetProps;
  imported: string[];
  outcomes: ImportOutcome[];
  held: string[];
  closed: () => number;
  rerender: (changes: Partial<ImportSheetProps>) => void;
}

function mount(props: Partial<ImportSheetProps> = {}): Mounted {
  const imported: string[] = [];
  const outcomes: ImportOutcome[] = [];
  const held: string[] = [];
  let closes = 0;
  let current: ImportSheetProps = {
    initialFile: null,
    locked: false,
    onImported: (id) => {
      imported.push(id);
    },
    onHeldFile: (file) => {
      held.push(file.name);
    },
    onClose: () => {
      closes += 1;
    },
    ...props,
  };
  const view = render(
    <ThemeProvider>
      <ImportSheet {...current} />
    </ThemeProvider>,
  );
  return {
    props: current,
    imported,
    outcomes,
    held,
    closed: () => closes,
    rerender(changes) {
      current = { ...current, ...changes };
      view.rerender(
        <ThemeProvider>
          <ImportSheet {...current} />
        </ThemeProvider>,
      );
    },
  };
}

// A vault already here, restored from a backup made in February (its copy's backup date).
async function vaultHere(options: Partial<BackupOptions> = {}) {
  const backup = pickBackup(host, { version: 2, seed: 3, vaultId: VAULT_ID, createdAt: FEB, ...options });
  await importPhoneBackup(PICKED_BACKUP_URI, backup.passphrase);
  host.calls.length = 0;
  return backup;
}

async function openWith(passphrase: string, until: () => boolean) {
  fireEvent.change(passphraseField(), { target: { value: passphrase } });
  fireEvent.keyDown(passphraseField(), { key: 'Enter' });
  await settle(until);
}

afterEach(cleanup);

describe('restoring a picked file', () => {
  it('reviews, imports, offers to delete the file and switches to the vault only when closed', async () => {
    await vaultHere();
    const backup = makeBackup({ version: 2, seed: 3, vaultId: VAULT_ID, createdAt: MAR });
    host.nextPick = { bytes: new Uint8Array(backup.bytes), name: 'march.bryndlemar', folder: 'Downloads' };
    const sheet = mount();
    expect(screen.getByRole('heading').textContent).toBe('Import from your phone backup');
    expect(screen.getByText(/A newer backup replaces this computer's copy/)).toBeTruthy();

    fireEvent.click(button('Choose the backup file'));
    await settle(() => screen.queryByLabelText('Backup passphrase') !== null);
    expect(screen.getByText('march.bryndlemar')).toBeTruthy();
    expect(isDisabled('Open backup')).toBe(true);

    await openWith(backup.passphrase, shows(/^This backup has 18 items\. Your desktop copy has 18\.$/));
    expect(screen.getByText(`Made on your phone on ${when(MAR)}.`)).toBeTruthy();
    expect(screen.getByText(`Your desktop copy came from a backup made on ${when(FEB)}.`)).toBeTruthy();
    expect(screen.queryByText(/A newer backup replaces/)).toBeNull();
    expect(isDisabled('Import')).toBe(false);

    fireEvent.click(button('Import'));
    await settle(shows('Import done.'));
    expect(sheet.outcomes).toEqual([]);
    expect(screen.getByText('Unlock to see the new copy.')).toBeTruthy();
    expect(screen.getByText('Delete the backup file from Downloads now?')).toBeTruthy();
    expect(sheet.imported).toEqual([]);

    fireEvent.click(button('Delete the file'));
    await settle(shows(TEXT.deleted));
    expect(host.pickedFile).toBeNull();

    fireEvent.click(button('Close'));
    await settle(() => sheet.closed() === 1);
    expect(sheet.imported).toEqual([VAULT_ID]);
    const commands = host.calls.map((call) => call.cmd);
    expect(commands.lastIndexOf('import_forget')).toBeGreaterThan(commands.lastIndexOf('db_import_commit'));
  });

  it('keeps the file and the typed passphrase after a wrong passphrase, and a dismissed dialog changes nothing', async () => {
    const backup = pickBackup(host, { version: 2, seed: 3 });
    mount({ initialFile: host.pickedFile });
    await openWith('not the passphrase', shows(TEXT.wrongPassphrase));
    expect(passphraseField().value).toBe('not the passphrase');
    expect(screen.getByText('vault.bryndlemar')).toBeTruthy();

    host.nextPick = null;
    fireEvent.click(button('Choose another file'));
    await settle(() => host.calls.some((call) => call.cmd === 'import_pick'));
    expect(passphraseField().value).toBe('not the passphrase');
    expect(backup.passphrase).not.toBe('not the passphrase');
  });

  it.each([
    ['the same backup again', FEB, 'Already up to date. Nothing changed.'],
    [
      'an older backup',
      JAN,
      `This backup is older than your desktop copy, which came from a backup made on ${when(FEB)}. Make a new backup on your phone and import that.`,
    ],
  ])('imports nothing for %s', async (_name, createdAt, text) => {
    await vaultHere();
    const backup = pickBackup(host, { version: 2, seed: 3, vaultId: VAULT_ID, createdAt });
    const sheet = mount({ initialFile: host.pickedFile });
    await openWith(backup.passphrase, shows(text));
    expect(host.calls.some((call) => call.cmd === 'db_import_begin')).toBe(false);
    fireEvent.click(button('Close'));
    expect(sheet.closed()).toBe(1);
    expect(sheet.imported).toEqual([]);
  });

  it('asks for IMPORT before a much smaller backup replaces the copy', async () => {
    await vaultHere({ items: 10 });
    const backup = pickBackup(host, { version: 4, seed: 3, vaultId: VAULT_ID, createdAt: MAR });
    mount({ initialFile: host.pickedFile });
    await openWith(backup.passphrase, shows('This backup has a lot fewer items (18 instead of 28). Import anyway?'));
    const word = screen.getByLabelText('Type IMPORT to continue');
    for (const [typed, disabled] of [['import', true], ['IMPORTX', true], ['  IMPORT ', false]] as const) {
      fireEvent.change(word, { target: { value: typed } });
      expect(isDisabled('Import')).toBe(disabled);
    }
    fireEvent.click(button('Import'));
    await settle(shows('Import done.'));
    expect(host.rows('SELECT count(*) AS n FROM credentials WHERE vault_id = ?', VAULT_ID)[0]?.n).toBe(
      backup.expected.credentials.length,
    );
  });

  it('lets the user choose the vault for a backup that records none', async () => {
    await vaultHere({ items: 2 });
    const other = pickBackup(host, { version: 2, seed: 8, vaultName: 'Work', createdAt: FEB });
    await importPhoneBackup(PICKED_BACKUP_URI, other.passphrase);
    const backup = pickBackup(host, { version: 2, seed: 3, vaultId: null, createdAt: MAR });
    mount({ initialFile: host.pickedFile });
    await openWith(backup.passphrase, () => screen.queryByRole('radiogroup') !== null);
    const options = screen.getAllByRole('radio').map((radio) => radio.getAttribute('aria-label'));
    expect(options).toEqual(['Replace Family', 'Replace Work', 'Add as a new vault']);
    expect(isDisabled('Import')).toBe(true);

    fireEvent.click(screen.getByRole('radio', { name: 'Replace Family' }));
    expect(screen.getByRole('radio', { name: 'Replace Family' }).getAttribute('aria-checked')).toBe('true');
    await settle(shows('This backup has 18 items. Your desktop copy has 20.'));
    expect(screen.getByText('That\'s 2 fewer items than your desktop copy. Anything you deleted on your phone goes from this computer too.')).toBeTruthy();
    expect(isDisabled('Import')).toBe(false);

    fireEvent.click(screen.getByRole('radio', { name: 'Add as a new vault' }));
    expect(screen.getByText('This backup has 18 items. It will be added as a new vault, Family.')).toBeTruthy();
  });

  it('shows an import failure with an empty passphrase field, the copy unchanged', async () => {
    await vaultHere();
    const backup = pickBackup(host, { version: 2, seed: 3, vaultId: VAULT_ID, createdAt: MAR });
    const before = host.liveCopyBytes;
    mount({ initialFile: host.pickedFile });
    await openWith(backup.passphrase, () => screen.queryByRole('button', { name: 'Import' }) !== null);
    host.failNext('db_import_begin', { code: 'keyring-unavailable', message: 'no keyring' });
    fireEvent.click(button('Import'));
    await settle(shows("Bryndlemar needs your desktop's keyring (GNOME Keyring or KWallet). Install one, then try again."));
    expect(passphraseField().value).toBe('');
    expect(host.liveCopyBytes).toEqual(before);
  });
});

describe('while busy', () => {
  it('ignores Escape, holds the idle lock, and a file handed over waits without touching the import or its delete offer', async () => {
    await vaultHere();
    const backup = pickBackup(host, { version: 2, seed: 3, vaultId: VAULT_ID, createdAt: MAR });
    const sheet = mount({ initialFile: host.pickedFile });
    await openWith(backup.passphrase, () => screen.queryByRole('button', { name: 'Import' }) !== null);
    expect(isDesktopAutoLockHeld()).toBe(false);

    const release = host.pause('db_import_commit');
    fireEvent.click(button('Import'));
    await settle(() => host.calls.some((call) => call.cmd === 'db_import_commit'));
    expect(screen.getByRole('progressbar').textContent).toMatch(/^Importing… \d+ of 18$/);
    expect(isDesktopAutoLockHeld()).toBe(true);
    const outside = jest.fn();
    window.addEventListener('keydown', outside);
    escape();
    window.removeEventListener('keydown', outside);
    expect(outside).not.toHaveBeenCalled();
    expect(sheet.closed()).toBe(0);

    const later: PickedInfo = host.handOver(new Uint8Array([1, 2, 3]), 'later.bryndlemar', 'Desktop');
    sheet.rerender({ initialFile: later });
    expect(screen.getByRole('progressbar')).toBeTruthy();
    release();
    await settle(shows('Import done.'));
    expect(isDesktopAutoLockHeld()).toBe(false);
    expect(screen.getByText('later.bryndlemar arrived during the import. To import it too, unlock, then choose it or drop it here again.')).toBeTruthy();
    expect(screen.getByText('Delete the backup file from Downloads now?')).toBeTruthy();
    fireEvent.click(button('Delete the file'));
    await settle(shows('The backup file was deleted.'));
    expect(host.calls.filter((call) => call.cmd === 'import_delete_picked')).toHaveLength(1);
    fireEvent.click(button('Close'));
    await settle(() => sheet.closed() === 1);
    expect(sheet.held).toEqual(['later.bryndlemar']);
    // The host keeps the file that waits for the unlock, also once the sheet is gone.
    cleanup();
    await settle(() => true);
    expect(host.calls.filter((call) => call.cmd === 'import_forget')).toHaveLength(0);
    expect(await pickedBackupFile()).toEqual(later);
  });

  it('shows the failure of an import that a handed-over file came during, and then takes that file', async () => {
    await vaultHere();
    const backup = pickBackup(host, { version: 2, seed: 3, vaultId: VAULT_ID, createdAt: MAR });
    const sheet = mount({ initialFile: host.pickedFile });
    await openWith(backup.passphrase, () => screen.queryByRole('button', { name: 'Import' }) !== null);
    const release = host.pause('db_import_begin');
    host.failNext('db_import_begin', { code: 'io', message: 'No space left on device (os error 28)' });
    fireEvent.click(button('Import'));
    const later = host.handOver(new Uint8Array([1, 2, 3]), 'later.bryndlemar', 'Desktop');
    sheet.rerender({ initialFile: later });
    release();
    await settle(() => screen.queryByRole('progressbar') === null);
    expect(screen.getByRole('alert').textContent).toBe(
      "vault.bryndlemar wasn't imported. There isn't enough free space on this computer for this backup. Free some space, then try again. Your desktop copy didn't change.",
    );
    expect(screen.getByText('later.bryndlemar')).toBeTruthy();
    expect(screen.getByLabelText('Backup passphrase')).toBeTruthy();
  });

  it('closes on a lock in review, and stays in done until closed', async () => {
    await vaultHere();
    const backup = pickBackup(host, { version: 2, seed: 3, vaultId: VAULT_ID, createdAt: MAR });
    const first = mount({ initialFile: host.pickedFile });
    await openWith(backup.passphrase, () => screen.queryByRole('button', { name: 'Import' }) !== null);
    first.rerender({ locked: true });
    expect(first.closed()).toBe(1);
    cleanup();
    await settle(() => host.pickedFile === null);

    host.pickFile(new Uint8Array(backup.bytes));
    const second = mount({ initialFile: host.pickedFile });
    await openWith(backup.passphrase, () => screen.queryByRole('button', { name: 'Import' }) !== null);
    fireEvent.click(button('Import'));
    await settle(shows('Import done.'));
    second.rerender({ locked: true });
    expect(second.closed()).toBe(0);
    escape();
    await settle(() => second.closed() === 1);
    expect(second.imported).toEqual([VAULT_ID]);
  });
});

describe('closing', () => {
  it('forgets the picked file however the sheet is closed, Cancel of its first step included', async () => {
    for (const close of [escape, () => fireEvent.click(screen.getByTestId('import-sheet-scrim')), () => fireEvent.click(button('Cancel'))]) {
      pickBackup(host, { version: 2, seed: 3 });
      const sheet = mount({ initialFile: host.pickedFile });
      close();
      expect(sheet.closed()).toBe(1);
      cleanup();
      await settle(() => host.pickedFile === null);
    }
  });

  it('closes from the choosing step with its Cancel', async () => {
    const sheet = mount();
    expect(screen.getByText('Or drop the .bryndlemar file on this window.')).toBeTruthy();
    fireEvent.click(button('Cancel'));
    expect(sheet.closed()).toBe(1);
  });

  it('tells the user when the imported vault cannot be shown, without claiming nothing changed', async () => {
    await vaultHere();
    const backup = pickBackup(host, { version: 2, seed: 3, vaultId: VAULT_ID, createdAt: MAR });
    const sheet = mount({
      initialFile: host.pickedFile,
      onImported: () => Promise.reject(new Error('the vault list could not be read')),
    });
    await openWith(backup.passphrase, () => screen.queryByRole('button', { name: 'Import' }) !== null);
    fireEvent.click(button('Import'));
    await settle(shows('Import done.'));
    fireEvent.click(button('Keep it'));
    fireEvent.click(button('Close'));
    await settle(shows("Bryndlemar couldn't open this vault. Quit Bryndlemar, open it again and try once more."));
    expect(sheet.closed()).toBe(0);
  });
});

describe('transfer mode', () => {
  it('opens with the key at once, reports saved once and offers no deletion', async () => {
    const backup = pickBackup(host, { version: 4, seed: 3, vaultId: VAULT_ID, createdAt: MAR });
    const outcomes: ImportOutcome[] = [];
    const sheet = mount({ transfer: { key: backup.passphrase, onOutcome: (outcome) => outcomes.push(outcome) } });
    expect(screen.getByRole('heading').textContent).toBe('Receive from your phone');
    await settle(() => screen.queryByRole('button', { name: 'Import' }) !== null);
    expect(screen.getByText('Sent from your phone')).toBeTruthy();
    fireEvent.click(button('Import'));
    await settle(shows('Your vault is on this computer.'));
    expect(screen.queryByText(/Delete the backup file/)).toBeNull();
    fireEvent.click(button('Close'));
    await settle(() => sheet.closed() === 1);
    cleanup();
    expect(outcomes).toEqual(['saved']);
  });

  it.each([
    ['a failed opening', 'wrong key', 'failed'],
    ['a cancel', null, 'cancelled'],
  ])('reports one outcome for %s', async (_name, key, outcome) => {
    const backup = pickBackup(host, { version: 2, seed: 3 });
    const outcomes: ImportOutcome[] = [];
    mount({ transfer: { key: key ?? backup.passphrase, onOutcome: (o) => outcomes.push(o) } });
    if (key) await settle(shows(TEXT.wrongPassphrase));
    else await settle(() => screen.queryByRole('button', { name: 'Import' }) !== null);
    escape();
    cleanup();
    expect(outcomes).toEqual([outcome]);
  });
});
