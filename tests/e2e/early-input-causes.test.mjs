// e2e: long
// The master password typed at once, blind, then Return, after the session's lock signal, after
// Ctrl+L with the program kept short of processor time, and at a start of the program as soon as its
// window shows: the vault opens every time, with no wrong try counted (lib/earlyInput).
import { test } from 'node:test';

import { afterLocks, afterStarts } from './lib/earlyInput.mjs';

const EACH = [[0, 'return'], [300, 'return'], [0, 'return'], [300, 'return']];

test('after the session lock signal, the password typed blind and Return open the vault', (t) =>
  afterLocks(t, { tries: EACH, signal: true }));

test('with the program short of processor time, the password typed blind after Ctrl+L and Return open the vault', (t) =>
  afterLocks(t, { tries: EACH, starved: true }));

test('at a start, the password typed blind once the window shows, and Return or a click on Unlock, open the vault', (t) =>
  afterStarts(t, { tries: [...EACH, [0, 'click']] }));
