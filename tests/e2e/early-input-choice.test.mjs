// e2e: long
// After a lock and after a start, a click on the other vault's choice at every moment from 0.1 to
// 3 s chooses it, five times each, and the vault chosen last opens with its password (lib/earlyInput).
import { test } from 'node:test';

import { afterLocks, afterStarts, VAULT_CHOSEN } from './lib/earlyInput.mjs';

test(`after a lock: ${VAULT_CHOSEN}, at every moment, chooses it`, (t) => afterLocks(t, VAULT_CHOSEN));
test(`after a start: ${VAULT_CHOSEN}, at every moment, chooses it`, (t) => afterStarts(t, VAULT_CHOSEN));
