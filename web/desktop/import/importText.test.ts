import { BackupError } from '../../core/crypto/errors';
import { DesktopImportClashError, DesktopImportOlderError } from '../../core/backup';
import { DesktopDatabaseError } from '../../core/database';
import { setupErrorText } from '../setup/setupErrorText';
import { importErrorText, when } from './importText';

const GENERIC = "The backup couldn't be imported. Your desktop copy didn't change.";
const FEB = '2026-02-10T08:05:00.000Z';
const NO_SPACE = "There isn't enough free space on this computer for this backup. Free some space, then try again. Your desktop copy didn't change.";
const READ_ONLY = "Bryndlemar can't save anything in its folder on this computer, so it can't import. Your desktop copy didn't change.";

describe('importErrorText', () => {
  it.each<[string, unknown, string]>([
    ['a wrong passphrase', new BackupError('Incorrect backup passphrase', 'wrong_passphrase'),
      "That passphrase didn't open this backup. It's the backup passphrase, not your master password."],
    ['a damaged file', new BackupError('Backup data is corrupted', 'corrupt'), "This file is damaged or isn't a Bryndlemar backup."],
    ['a foreign file', new BackupError('Not a valid Bryndlemar backup file', 'invalid_format'), "This file is damaged or isn't a Bryndlemar backup."],
    ['a newer format', new BackupError('Backup version 5 is not supported.', 'unsupported_version'),
      'This backup needs a newer Bryndlemar. Update the desktop app first.'],
    ['a cancelled read', new BackupError('Restore cancelled. Nothing was changed.', 'cancelled'), GENERIC],
    ['a clash', new DesktopImportClashError(),
      "This backup holds items that are already in another vault on this computer, so it wasn't imported. Your desktop copy didn't change."],
    ['an older backup', new DesktopImportOlderError(FEB),
      `This backup is older than your desktop copy, which came from a backup made on ${when(FEB)}. Make a new backup on your phone and import that.`],
    ['no keyring', { code: 'keyring-unavailable', message: 'No secret service' },
      "Bryndlemar needs your desktop's keyring (GNOME Keyring or KWallet). Install one, then try again."],
    ['the host refusing a file', { code: 'import', message: 'Choose the .bryndlemar file you made on your phone.' },
      'Choose the .bryndlemar file you made on your phone.'],
    ['a host import error as a database error', new DesktopDatabaseError('import', 'The backup file changed while Bryndlemar was reading it. Choose it again.'),
      'The backup file changed while Bryndlemar was reading it. Choose it again.'],
    ['a host import error without a message', { code: 'import', message: '' }, GENERIC],
    ['another database error', new DesktopDatabaseError('sqlite', 'disk I/O error'), GENERIC],
    ['a stored key the secret store cannot give', { code: 'keyring', message: "The keychain couldn't be used: The stored database key has the wrong length" },
      "The keychain couldn't be used: The stored database key has the wrong length"],
    ['a full disk at the begin', { code: 'io', message: 'No space left on device (os error 28)' }, NO_SPACE],
    ['a full disk under a staged write', new Error('Import failed while writing files', { cause: { code: 'io', message: 'No space left on device (os error 28)' } }),
      NO_SPACE],
    ['a full disk under an insert', new DesktopDatabaseError('sqlite', 'database or disk is full'), NO_SPACE],
    ['a read-only folder', { code: 'io', message: 'Read-only file system (os error 30)' }, READ_ONLY],
    ['a folder without write permission', { code: 'io', message: 'Permission denied (os error 13)' }, READ_ONLY],
    ['another file-system error', { code: 'io', message: 'Input/output error (os error 5)' }, GENERIC],
    ['a plain error', new Error('boom'), GENERIC],
    ['a bare text', 'failed', GENERIC],
  ])('words %s', (_name, failure, text) => {
    expect(importErrorText(failure)).toBe(text);
  });

  it('gives the setup screen its own text for a failed restore and the same for the rest', () => {
    expect(setupErrorText(new Error('boom'))).toBe("The vault couldn't be restored. Nothing on this computer changed. Try again.");
    expect(setupErrorText(new BackupError('x', 'corrupt'))).toBe("This file is damaged or isn't a Bryndlemar backup.");
  });
});

describe('when', () => {
  it('shows the day, the long month, the year and the time with two-digit minutes', () => {
    const text = when(FEB);
    const date = new Date(FEB);
    expect(text).toContain(String(date.getFullYear()));
    expect(text).toContain(date.toLocaleString(undefined, { month: 'long' }));
    expect(text).toContain(`:${String(date.getMinutes()).padStart(2, '0')}`);
  });

  it('leaves a text that is no date as it is', () => {
    expect(when('yesterday')).toBe('yesterday');
  });
});
