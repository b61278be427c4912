// e2e: long
// Typing into a field of a sheet over the open vault is use: with "Lock after no use" at 1 minute,
// a key every 8 s into the import sheet's passphrase field keeps the vault open for as long as the
// typing goes on. The field takes the keys it handles for itself.
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import { typeSlowlyInto, unlockedWithShortestLock } from './lib/idleKeys.mjs';
import { askUntil } from './lib/importSheet.mjs';

const PASSPHRASE = '[data-testid="import-sheet"] input[type="password"]';

test('a key into the import sheet\'s passphrase field every 8 s holds off the 1-minute auto-lock', async (t) => {
  const page = await unlockedWithShortestLock(t);
  // The sheet asks for the passphrase before it reads the file.
  const file = join(page.home.home, 'phone.bryndlemar');
  writeFileSync(file, 'not opened');
  page.send(`drop ${file}`);
  await askUntil(page, `return document.activeElement?.matches('${PASSPHRASE}') === true;`, 'the passphrase field');
  await typeSlowlyInto(page, PASSPHRASE);
});
