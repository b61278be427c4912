// e2e: long
// After a start, the master password typed and Unlock clicked at every moment from 0.1 to 3 s after
// the screen's first frame, five times each, opens the vault with no wrong try counted (lib/earlyInput).
import { test } from 'node:test';

import { afterStarts, UNLOCK_CLICKED } from './lib/earlyInput.mjs';

test(`after a start: ${UNLOCK_CLICKED}, at every moment, opens the vault`, (t) => afterStarts(t, UNLOCK_CLICKED));
