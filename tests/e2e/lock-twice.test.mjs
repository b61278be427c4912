// e2e: long
// Two locks close together, the second while the first one's fresh page may still be loading: at
// each gap, five times, the window ends on the unlock screen with its password field focused, and
// the vault opens from it with real keys. The first lock is Ctrl+L from the open vault; the second
// Ctrl+L again, which the program takes until the fresh page disables the Lock item, or the
// session's lock, which it takes whatever the page shows.
import { test } from 'node:test';

import { runSeries } from './lib/locking.mjs';

const GAPS = [0, 150, 600, 1500, 3000];

test('two locks 0 to 3000 ms apart end on the unlock screen, from which the vault opens', async (t) => {
  await runSeries(t, [0, 1, 2, 3, 4].flatMap((round) => GAPS.map((gap) => ['key', gap, round % 2 ? 'session' : 'key'])), 'lock-twice');
});
