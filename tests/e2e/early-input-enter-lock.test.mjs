// e2e: long
// After a lock, the master password typed and Enter pressed at every moment from 0.1 to 3 s after
// Ctrl+L, five times each, opens the vault with no wrong try counted (lib/earlyInput).
import { test } from 'node:test';

import { afterLocks, ENTER_PRESSED } from './lib/earlyInput.mjs';

test(`after a lock: ${ENTER_PRESSED}, at every moment, opens the vault`, (t) => afterLocks(t, ENTER_PRESSED));
