// Locks the open vault after the user's auto-lock time without use, and whenever the host says the
// computer locked or is going to sleep. Mounted once, above every desktop screen.
import { useEffect, useRef } from 'react';

import { useVault } from '../../core/vault';
import { isDesktopAutoLockHeld } from './autoLockHold';
import { DEFAULT_AUTO_LOCK_MS, getAutoLockTimeout, subscribeAutoLockChange } from './autoLockSetting';
import { onSystemLock, setLockCause } from './lockCause';
import { subscribeUserActivity } from './userActivity';

export function useDesktopAutoLock(): void {
  const { isLocked, lock } = useVault();
  // A lock event looks at the vault as of the latest render.
  const lockedRef = useRef(isLocked);
  lockedRef.current = isLocked;

  useEffect(() => {
    if (isLocked || typeof window === 'undefined' || typeof window.addEventListener !== 'function') return;
    let active = true;
    let timeout = DEFAULT_AUTO_LOCK_MS;
    let timer: ReturnType<typeof setTimeout> | null = null;

    const restart = () => {
      if (timer !== null) clearTimeout(timer);
      timer = setTimeout(expire, timeout);
    };
    function expire() {
      timer = null;
      if (isDesktopAutoLockHeld()) {
        restart();
        return;
      }
      // The cause goes first: the fresh page that the lock leads to takes it from here.
      setLockCause('idle');
      lock('explicit');
    }
    const readTimeout = () => {
      getAutoLockTimeout().then(
        (value) => {
          if (!active) return;
          timeout = value;
          restart();
        },
        () => {
          // Unreadable storage leaves the time it had for this unlock.
        },
      );
    };

    restart();
    readTimeout();
    const unsubscribe = subscribeAutoLockChange(readTimeout);
    const stopWatching = subscribeUserActivity(restart);
    return () => {
      active = false;
      if (timer !== null) clearTimeout(timer);
      unsubscribe();
      stopWatching();
    };
  }, [isLocked, lock]);

  useEffect(
    () =>
      onSystemLock((cause) => {
        // Nothing open to lock: the unlock or setup screen stays as it is, its cause untouched.
        if (lockedRef.current) return;
        setLockCause(cause);
        lock('explicit');
      }),
    [lock],
  );
}
