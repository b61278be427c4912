// Waits, a turn of the event loop at a time and inside act, until a check holds: what the last change
// started (a storage read, a command of the fake host) lands before the test looks.
import { act } from '@testing-library/react';
import { setImmediate as nextTurn } from 'node:timers';

export async function settle(check: () => boolean = () => true, limitMs = 20_000): Promise<void> {
  const start = Date.now();
  do {
    if (Date.now() - start > limitMs) throw new Error('never settled');
    await act(() => new Promise<void>((resolve) => nextTurn(resolve)));
  } while (!check());
}
