// Holds of the idle auto-lock: while one is taken, the idle timer starts again instead of locking.
// Work that must not be cut off by an idle lock (an import, an exchange with the phone) holds it.
import { holdCount } from '../../core/holdCount';

const holds = holdCount();

/**
 * Takes a hold; gives the function that releases it, which works once. The timer decides at expiry:
 * a hold defers the lock by a full timeout, a release does not restart it.
 */
export function holdDesktopAutoLock(): () => void {
  return holds.take();
}

/** Whether any hold is taken; the idle timer asks this when it runs out. */
export function isDesktopAutoLockHeld(): boolean {
  return holds.held();
}
