// e2e: long
// After a start, the master password typed and Enter pressed at every moment from 0.1 to 3 s after
// the screen's first frame, five times each, opens the vault with no wrong try counted (lib/earlyInput).
import { test } from 'node:test';

import { afterStarts, ENTER_PRESSED } from './lib/earlyInput.mjs';

test(`after a start: ${ENTER_PRESSED}, at every moment, opens the vault`, (t) => afterStarts(t, ENTER_PRESSED));
