// How the import sheet and the setup screen word a failed import, and the sheet's date format.
import { BackupError } from '../../core/crypto/errors';
import { DesktopImportClashError, DesktopImportOlderError } from '../../core/backup/errors';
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

// The host's failure inside a wrapper (a staging write reported as a storage failure, the shared
// handle's opening error): the first one in the chain of causes that carries a host code.
export function hostFailure(failure: unknown): { code: string; message: string } | null {
  for (let at = failure, depth = 0; typeof at === 'object' && at !== null && depth < 4; depth += 1) {
    const code = field(at, 'code');
    if (code !== null && code !== 'database') return { code, message: field(at, 'message') ?? '' };
    at = (at as { cause?: unknown }).cause;
  }
  return null;
}

// The operating system's reasons a write fails, as the host reports them ("… (os error N)"), and
// SQLite's own word for a full disk.
const NO_SPACE = /\(os error 28\)$|database or disk is full/;
const CANNOT_WRITE = /\(os error (30|13)\)$/;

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
  const host = hostFailure(failure);
  const code = host?.code ?? null;
  if (code === 'keyring-unavailable') return DESKTOP_COPY.keyring;
  // The secret store's own trouble (a stored key of the wrong length): trying again cannot help.
  if (code === 'import' || code === 'keyring') return host?.message || DESKTOP_COPY.importSheet.failed;
  if ((code === 'io' || code === 'sqlite') && NO_SPACE.test(host?.message ?? '')) return DESKTOP_COPY.importSheet.noSpace;
  if (code === 'io' && CANNOT_WRITE.test(host?.message ?? '')) return DESKTOP_COPY.importSheet.readOnlyFolder;
  return DESKTOP_COPY.importSheet.failed;
}
