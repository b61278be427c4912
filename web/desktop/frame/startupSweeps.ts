// The leftover sweeps the root layout starts once, when its file first loads.
import { sweepBackupLeftovers, sweepStaleBackupCopies } from '../../core/backup/sweeps';
import { sweepOrphanAutofillIndexes, sweepPlaintextLeftovers } from '../../core/sweeps';
import { sweepTransferResume } from '../../sync/sweeps';

type Sweep = () => unknown;

// In this order; none waits for the one before.
const SWEEPS: readonly Sweep[] = [
  sweepPlaintextLeftovers,
  sweepBackupLeftovers,
  sweepTransferResume,
  sweepStaleBackupCopies,
  sweepOrphanAutofillIndexes,
];

/** Starts every sweep without waiting for any; a failing one never stops the others nor the page. */
export function runStartupSweeps(sweeps: readonly Sweep[] = SWEEPS): void {
  for (const sweep of sweeps) {
    try {
      const result = sweep();
      if (result instanceof Promise) result.catch(() => {});
    } catch {
      // Each sweep catches its own failures; this only keeps a broken one from stopping the rest.
    }
  }
}
