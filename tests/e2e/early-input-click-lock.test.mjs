// e2e: long
// After a lock, the master password typed and Unlock clicked at every moment from 0.1 to 3 s after
// Ctrl+L, five times each, opens the vault with no wrong try counted (lib/earlyInput).
import { test } from 'node:test';

import { afterLocks, UNLOCK_CLICKED } from './lib/earlyInput.mjs';

test(`after a lock: ${UNLOCK_CLICKED}, at every moment, opens the vault`, (t) => afterLocks(t, UNLOCK_CLICKED));
