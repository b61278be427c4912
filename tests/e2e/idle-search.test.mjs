// e2e: long
// Typing into the search field is use: with "Lock after no use" at 1 minute, a key every 8 s keeps
// the vault open for as long as the typing goes on. (The vault with no keys at all locks after the
// minute: lock-page.) The search field takes the keys it handles for itself.
import { test } from 'node:test';

import { typeSlowlyInto, unlockedWithShortestLock } from './lib/idleKeys.mjs';
import { askUntil } from './lib/importSheet.mjs';

const SEARCH = 'input[aria-label^="Search this vault"]';

test('a key into the search field every 8 s holds off the 1-minute auto-lock', async (t) => {
  const page = await unlockedWithShortestLock(t);
  await page.key('ctrl+f');
  await askUntil(page, `return document.activeElement?.matches('${SEARCH}') === true;`, 'the search field');
  await typeSlowlyInto(page, SEARCH);
});
