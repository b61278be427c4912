// e2e: long
// The early-input tries through IBus, the input method bus every GTK program's keys take on a GNOME
// desktop: the master password typed at once, blind, after a lock or at a start, then Return or a
// click where Unlock will be, opens the vault every time with no wrong try counted; a blind choice of
// the other vault holds (lib/earlyInput). The 28-letter password typed 200 ms after Ctrl+L reaches the
// fresh page's field exactly, and so does German text with a dead key through the German engine.
import { test } from 'node:test';

import { afterLocks, afterStarts, MOMENTS_MS, typedBlind } from './lib/earlyInput.mjs';

const US = { engine: 'xkb:us::eng' };
const EACH = [[0, 'return'], [300, 'return']];

test('through IBus, the password typed blind at each moment after Ctrl+L and Return, or a click where Unlock will be, open the vault; a blind choice holds', (t) =>
  afterLocks(t, { ibus: US, tries: [...MOMENTS_MS.map((moment) => [moment, 'return']), [0, 'click'], [300, 'click'], [100, 'choice']] }));

test('through IBus, the password typed blind after the session lock signal, and with the program short of processor time, opens the vault', async (t) => {
  await t.test('the session lock signal', (t) => afterLocks(t, { ibus: US, tries: EACH, signal: true }));
  await t.test('short of processor time', (t) => afterLocks(t, { ibus: US, tries: EACH, starved: true }));
});

test('through IBus, at a start, the password typed blind once the window shows and Return or a click on Unlock open the vault', (t) =>
  afterStarts(t, { ibus: US, tries: [...EACH, [0, 'click']] }));

test('through IBus, the 28-letter password typed 200 ms after Ctrl+L reaches the fresh field exactly', (t) =>
  typedBlind(t, { ibus: US, keys: { text: 'correct horse battery staple' }, expected: 'correct horse battery staple' }));

test('through IBus with the German engine, text with umlauts and a dead key typed after Ctrl+L reaches the fresh field exactly', (t) =>
  typedBlind(t, {
    ibus: { engine: 'xkb:de::deu' },
    layout: 'de',
    keys: { text: 'Grüße-Köln caf', then: ['dead_acute', 'e'] },
    expected: 'Grüße-Köln café',
  }));
