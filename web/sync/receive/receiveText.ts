// The receive sheet's small rules: the countdown's text, the progress and the failure text.
import { DESKTOP_COPY } from '../../desktop/copy';
import type { TransferState } from './transferClient';

/** How long a code shows before the hint about networks that block the phone joins it. */
export const CANT_REACH_AFTER_MS = 20_000;

/** Time left as minutes and two-digit seconds, seconds rounded up: 61,000 ms is 1:01, 1 ms is 0:01. */
export function mmss(ms: number): string {
  const seconds = Math.max(0, Math.ceil(ms / 1000));
  return `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, '0')}`;
}

/** Percent of the vault that has arrived, as the progress bar shows it. */
export function progressPercent(state: TransferState): number {
  if (state.phase === 'received') return 100;
  if (state.phase === 'transferring' && state.total > 0) return Math.floor((state.done / state.total) * 100);
  return 0;
}

/** The text of a failed session; a reason without a text of its own (such as "protocol") reads as failed. */
export function failureText(state: { reason: string; canResume: boolean }): string {
  const texts = DESKTOP_COPY.receiveSheet.failure;
  if (state.reason === 'closed' && state.canResume) return texts.resumable;
  return Object.hasOwn(texts, state.reason) ? texts[state.reason as keyof typeof texts] : texts.failed;
}
