// Another backup file handed over (a second launch, a drop) while an import runs: the import goes
// on with the file it was reading, and the new file waits for it to end.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { promisify } from 'node:util';

import { freshHome, paths, waitUntil } from './lib/harness.mjs';
import { expectVault, writeBackup } from './lib/phoneBackups.mjs';
import { downloads, leftovers, readLive, restoreOnSetup, start, stop, TEXT } from './lib/storeFaults.mjs';

const run = promisify(execFile);
const FIRST = '2025-03-01T10:00:00.000Z';
const LATER = '2025-04-01T10:00:00.000Z';
const SHEET = '[data-testid="import-sheet"]';
const importing = `return !!document.querySelector('${SHEET} [role=progressbar]');`;

// A vault here, open, restored from its first backup.
async function familyOpen(t, home) {
  const family = writeBackup(downloads(home), 'family.bryndlemar', { version: 4, seed: 7, createdAt: FIRST });
  const page = await start(t, home, { dialogFile: family.file });
  await restoreOnSetup(page, family);
  await page.unlock(family.expected.masterPassword);
  return { page, family };
}

async function importUntilBusy(page, backup) {
  await page.drop(backup.file, backup.name);
  await page.openWith(backup.passphrase);
  await page.press('Import');
  await page.until(importing, 'the import to run');
}

const waitForImportEnd = (page) =>
  page.until(`const s = document.querySelector('${SHEET}'); return !!s && !s.querySelector('[role=progressbar]') && !!s.querySelector('[role=alert]');`, 'the end of the import', 120000);

test('a second launch during an import leaves it running; the file waits, and the delete offer stays with the imported file', async (t) => {
  const home = freshHome(t);
  const { page } = await familyOpen(t, home);
  const big = writeBackup(downloads(home), 'big.bryndlemar', { version: 4, seed: 7, docMb: 16, createdAt: LATER });
  const other = writeBackup(downloads(home, 'Desktop'), 'other.bryndlemar', { version: 2, seed: 12, vaultName: 'Estate' });

  await importUntilBusy(page, big);
  const handed = page.page.events().length;
  await run(paths.binary, [other.file], { env: page.page.env });
  await waitUntil(() => page.page.events().slice(handed).some((line) => line.startsWith('desktop-import-file {"Ok":{"name":"other.bryndlemar"')),
    { what: 'the hand-over' });
  assert.equal(await page.eval(importing), true, 'the import still runs');
  await page.screenshot('import-handover-handed-during-import');

  await waitForImportEnd(page);
  assert.deepEqual(await page.sheetAlerts(), [TEXT.done]);
  const text = await page.sheetText();
  assert.ok(text.includes('other.bryndlemar arrived during the import. To import it too, unlock, then choose it or drop it here again.'), text);
  assert.ok(text.includes('Delete the backup file from Downloads now?'), text);
  await page.screenshot('import-handover-done-with-held-file');
  await page.press('Delete the file');
  await page.until(`return document.querySelector('${SHEET}').innerText.includes('The backup file was deleted.');`, 'the deletion');
  assert.equal(existsSync(big.file), false, 'the imported file is the one deleted');
  assert.equal(existsSync(other.file), true);

  await page.eval('window.__before = true; return 1;');
  await page.press('Close');
  await page.until(`return !window.__before && document.querySelector('[role=heading]')?.textContent === 'Family';`, 'the unlock screen in a fresh page', 20000);
  await expectVault(page.all, big.expected.vaultId, big.expected);
  assert.deepEqual(leftovers(home), []);
  await stop(page);
});

test('a drop during an import that then fails: the failure still shows, named, beside the dropped file', async (t) => {
  const home = freshHome(t);
  const { page } = await familyOpen(t, home);
  const before = readLive(home);
  const broken = writeBackup(downloads(home), 'broken.bryndlemar', { version: 4, seed: 7, docMb: 16, fault: 'no-end', createdAt: LATER });
  const other = writeBackup(downloads(home, 'Desktop'), 'other.bryndlemar', { version: 2, seed: 12, vaultName: 'Estate' });

  await importUntilBusy(page, broken);
  // The control file takes one line at a time: no question to the page until the drop is handed over.
  const handed = page.page.events().length;
  page.page.send(`drop ${other.file}`);
  await waitUntil(() => page.page.events().length > handed, { what: 'the hand-over', intervalMs: 10 });
  assert.equal(await page.eval(importing), true, 'the import still runs');
  await page.until(`return document.querySelector('${SHEET}')?.innerText.includes('other.bryndlemar') && !document.querySelector('${SHEET} [role=progressbar]');`,
    'the dropped file, once the import has ended', 60000);
  assert.deepEqual(await page.sheetAlerts(), ["broken.bryndlemar wasn't imported. This file is damaged or isn't a Bryndlemar backup."]);
  await page.screenshot('import-handover-failure-beside-dropped-file');
  assert.ok(readLive(home).equals(before));

  // The dropped file is the one that opens now (the failure above shows until it has opened).
  await page.typeKeys(other.passphrase);
  await page.key('Return');
  await page.until(`return !!document.querySelector('${SHEET} [role=button][aria-label="Import"]');`, 'the review', 30000);
  assert.match(await page.sheetText(), /It will be added as a new vault, Estate\./);
  await stop(page);
});
