// Why the vault was last locked, for the unlock screen: one current cause for the whole page, null
// at page load and after an explicit lock by the user.

/** Causes the host reports with its lock event. */
export const HOST_LOCK_CAUSES = ['sleep', 'screen-off', 'screen-lock', 'user-switch'] as const;
/** Every cause the unlock screen can name; "idle" comes from the page's own timer. */
export const LOCK_CAUSES = [...HOST_LOCK_CAUSES, 'idle'] as const;

export type LockCause = (typeof LOCK_CAUSES)[number];
type CauseListener = (cause: LockCause | null) => void;

let current: LockCause | null = null;
const listeners = new Set<CauseListener>();

export function isLockCause(value: unknown): value is LockCause {
  return typeof value === 'string' && (LOCK_CAUSES as readonly string[]).includes(value);
}

export function getLockCause(): LockCause | null {
  return current;
}

export function setLockCause(cause: LockCause | null): void {
  current = cause;
  // The listeners of the moment of the call; one added or removed meanwhile does not change it.
  for (const listener of [...listeners]) listener(cause);
}

/** Adds a listener of every new cause; gives the function that removes it. */
export function subscribeLockCause(listener: CauseListener): () => void {
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
  };
}
