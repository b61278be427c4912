// Every change of the open vault from unlocked to locked, whatever caused it, ends with a fresh page:
// the host replaces the web view's content process, and with it everything the unlocked page held.
import { useEffect, useRef } from 'react';

import { useStandingBy } from '../../core/handOver';
import { freshPageAfterLock } from './lockCause';

export function useFreshPageOnLock(vaultId: string | null, isLocked: boolean): void {
  const previous = useRef({ vaultId, isLocked });
  // Asked for once, by the tree that is shown, while two are mounted.
  const standingBy = useStandingBy();

  useEffect(() => {
    const before = previous.current;
    if (before.vaultId === vaultId && before.isLocked === isLocked) return;
    previous.current = { vaultId, isLocked };
    // Choosing another vault is no lock of the open one.
    if (isLocked && !before.isLocked && vaultId !== null && vaultId === before.vaultId && !standingBy()) {
      void freshPageAfterLock();
    }
  }, [vaultId, isLocked, standingBy]);
}
