// How the import sheet and the setup screen word a failed import, and the sheet's date format.
import { BackupError } from '../../core/crypto/errors';
import { DesktopImportClashError, DesktopImportOlderError } from '../../core/backup';
import { DESKTOP_COPY } from '../copy';

const WHEN_FORMAT: Intl.DateTimeFormatOptions = {
  day: 'numeric',
  month: 'long',
  year: 'numeric',
  hour: 'numeric',
  minute: '2-digit',
};

/** An ISO-8601 date-time as the sheet shows it, in the page's locale; a text that is no date stays as it is. */
export function when(iso: string): string {
  const date = new Date(iso);
  return Number.isNaN(date.getTime()) ? iso : date.toLocaleString(undefined, WHEN_FORMAT);
}

// Host failures arrive as {code, message} objects or as errors that carry the same fields.
function field(failure: unknown, name: 'code' | 'message'): string | null {
  if (typeof failure !== 'object' || failure === null) return null;
  const value = (failure as Record<string, unknown>)[name];
  return typeof value === 'string' ? value : null;
}

/** The text for any failure of choosing, opening or importing a backup. */
export function importErrorText(failure: unknown): string {
  if (failure instanceof BackupError) {
    switch (failure.code) {
      case 'wrong_passphrase':
        return DESKTOP_COPY.setup.wrongPassphrase;
      case 'invalid_format':
      case 'corrupt':
        return DESKTOP_COPY.setup.notABackup;
      case 'unsupported_version':
        return DESKTOP_COPY.setup.needsUpdate;
      default:
        return DESKTOP_COPY.importSheet.failed;
    }
  }
  if (failure instanceof DesktopImportClashError) return DESKTOP_COPY.importSheet.clash;
  if (failure instanceof DesktopImportOlderError) return DESKTOP_COPY.importSheet.older(when(failure.desktopBackupCreatedAt));
  const code = field(failure, 'code');
  if (code === 'keyring-unavailable') return DESKTOP_COPY.keyring;
  if (code === 'import') return field(failure, 'message') || DESKTOP_COPY.importSheet.failed;
  return DESKTOP_COPY.importSheet.failed;
}
