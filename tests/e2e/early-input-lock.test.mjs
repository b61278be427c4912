// e2e: long
// After Ctrl+L, the master password typed at once, blind, from the moment of the lock to a second
// after it, then Return or a click where Unlock will be: the vault opens every time, with no wrong
// try counted. A click on the other vault's choice made before the screen shows chooses it
// (lib/earlyInput).
import { test } from 'node:test';

import { afterLocks, MOMENTS_MS } from './lib/earlyInput.mjs';

const times = (n, tries) => Array.from({ length: n }, () => tries).flat();

test('after Ctrl+L, the password typed blind at each moment and Return open the vault', (t) =>
  afterLocks(t, { tries: times(3, MOMENTS_MS.map((moment) => [moment, 'return'])) }));

test('after Ctrl+L, the password typed blind and a click where Unlock will be open the vault; a blind choice holds', (t) =>
  afterLocks(t, { tries: [...times(2, [[0, 'click'], [300, 'click']]), [100, 'choice'], [600, 'choice']] }));
