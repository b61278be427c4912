// e2e: long
// After Ctrl+L, the master password typed at once, blind, from the moment of the lock to a second
// after it, then Return or a click where Unlock will be: the vault opens every time, with no wrong
// try counted. A click on the other vault's choice made before the screen shows chooses it. Text
// typed blind, German text with a dead key among it, reaches the fresh field exactly (lib/earlyInput).
// Keys through GTK's own input method; early-input-ibus runs the same through IBus.
import { test } from 'node:test';

import { afterLocks, MOMENTS_MS, typedBlind } from './lib/earlyInput.mjs';

const times = (n, tries) => Array.from({ length: n }, () => tries).flat();

test('after Ctrl+L, the password typed blind at each moment and Return open the vault', (t) =>
  afterLocks(t, { tries: times(3, MOMENTS_MS.map((moment) => [moment, 'return'])) }));

test('after Ctrl+L, the password typed blind and a click where Unlock will be open the vault; a blind choice holds', (t) =>
  afterLocks(t, { tries: [...times(2, [[0, 'click'], [300, 'click']]), [100, 'choice'], [600, 'choice']] }));

test('the 28-letter password, and German text with umlauts and a dead key, typed 200 ms after Ctrl+L reach the fresh field exactly', async (t) => {
  await t.test('the password', (t) =>
    typedBlind(t, { keys: { text: 'correct horse battery staple' }, expected: 'correct horse battery staple', tries: 2 }));
  await t.test('German text', (t) =>
    typedBlind(t, { layout: 'de', keys: { text: 'Grüße-Köln caf', then: ['dead_acute', 'e'] }, expected: 'Grüße-Köln café', tries: 2 }));
});
