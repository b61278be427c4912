import { DESKTOP_COPY } from '../copy';
import { hostFailure, importErrorText } from '../import/importText';

/** The setup screen's wording of a failure: the import sheet's, with its own text for a failed restore. */
export function setupErrorText(failure: unknown): string {
  const text = importErrorText(failure);
  return text === DESKTOP_COPY.importSheet.failed ? DESKTOP_COPY.setup.failed : text;
}

/**
 * Why the vault list could not be read: the secret store's and the key's own texts, which say what
 * to do; anything else means the copy itself could not be read.
 */
export function loadErrorText(failure: unknown): string {
  const host = hostFailure(failure);
  switch (host?.code) {
    case 'keyring-unavailable':
      return DESKTOP_COPY.keyring;
    case 'keyring':
    case 'key-missing':
    case 'wrong-key':
      return host.message || DESKTOP_COPY.setup.unreadable;
    default:
      return DESKTOP_COPY.setup.unreadable;
  }
}
