// Why the vault was last locked, for the unlock screen: one current cause for the whole page, null
// at page load and after an explicit lock by the user. The host keeps it across the fresh page that
// follows every lock and hands it back once.
import { invoke, listen, type UnlistenFn } from '../../core/host/ipc';

/** The host's event telling the page to lock; its payload is the cause. */
export const LOCK_EVENT = 'lock-now';

/** Causes the host reports with its lock event. */
export const HOST_LOCK_CAUSES = ['sleep', 'screen-off', 'screen-lock', 'user-switch'] as const;
/** Every cause the unlock screen can name; "idle" comes from the page's own timer. */
export const LOCK_CAUSES = [...HOST_LOCK_CAUSES, 'idle'] as const;

export type LockCause = (typeof LOCK_CAUSES)[number];
export type HostLockCause = (typeof HOST_LOCK_CAUSES)[number];
type CauseListener = (cause: LockCause | null) => void;

let current: LockCause | null = null;
const listeners = new Set<CauseListener>();

export function isLockCause(value: unknown): value is LockCause {
  return typeof value === 'string' && (LOCK_CAUSES as readonly string[]).includes(value);
}

export function isHostLockCause(value: unknown): value is HostLockCause {
  return typeof value === 'string' && (HOST_LOCK_CAUSES as readonly string[]).includes(value);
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

/**
 * Calls back with the cause of every lock event from the host (null for a payload that is not a host
 * cause). Gives the disposer; one called before the subscription completes still removes it.
 */
export function onSystemLock(callback: (cause: HostLockCause | null) => void): () => void {
  let disposed = false;
  let unlisten: UnlistenFn | null = null;
  listen<unknown>(LOCK_EVENT, (event) => {
    if (!disposed) callback(isHostLockCause(event.payload) ? event.payload : null);
  }).then(
    (stop) => {
      if (disposed) stop();
      else unlisten = stop;
    },
    () => {
      // Without the subscription the host's own clean-up still runs at a system lock.
    },
  );
  return () => {
    disposed = true;
    unlisten?.();
    unlisten = null;
  };
}

/** Asks the host to replace the page after a lock, keeping the current cause for the next load. */
export async function freshPageAfterLock(): Promise<void> {
  try {
    await invoke('lock_fresh_page', { cause: getLockCause() });
  } catch {
    // The page stays locked on the unlock screen; nothing more to do.
  }
}

/** Takes back, once, the cause the host kept across the fresh page. */
export async function restoreLockCause(): Promise<void> {
  let kept: unknown;
  try {
    kept = await invoke('lock_cause_take');
  } catch {
    return;
  }
  if (isLockCause(kept)) setLockCause(kept);
}
