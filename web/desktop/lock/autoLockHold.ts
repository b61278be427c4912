// Holds of the idle auto-lock: while one is taken, the idle timer starts again instead of locking.
// Work that must not be cut off by an idle lock (an import, an exchange with the phone) holds it.

let holds = 0;

/**
 * Takes a hold; gives the function that releases it, which works once. The timer decides at expiry:
 * a hold defers the lock by a full timeout, a release does not restart it.
 */
export function holdDesktopAutoLock(): () => void {
  holds += 1;
  let released = false;
  return () => {
    if (released) return;
    released = true;
    holds -= 1;
  };
}

/** Whether any hold is taken; the idle timer asks this when it runs out. */
export function isDesktopAutoLockHeld(): boolean {
  return holds > 0;
}
