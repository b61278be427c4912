import { DESKTOP_COPY } from '../copy';
import { importErrorText } from '../import/importText';

/** The setup screen's wording of a failure: the import sheet's, with its own text for a failed restore. */
export function setupErrorText(failure: unknown): string {
  const text = importErrorText(failure);
  return text === DESKTOP_COPY.importSheet.failed ? DESKTOP_COPY.setup.failed : text;
}
