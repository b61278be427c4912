// A vault left open where no screen can lock it any more: the error screen stands in for the whole
// frame, and the vault context went with it. It locks as the user's own lock does, fresh page included.
import { isUnlocked, wipeDEK } from '../../core/dataKey/holder';
import { freshPageAfterLock, setLockCause } from './lockCause';

/** Drops a data key still held and asks the host for the fresh page; without one, does nothing. */
export function lockLeftOpen(): void {
  if (!isUnlocked()) return;
  setLockCause(null);
  wipeDEK();
  void freshPageAfterLock();
}
