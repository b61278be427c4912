// A copy the program can only partly use: its folder is read-only, or one of its pages is damaged.
// The vault still opens, and an import either says why it cannot run or replaces the copy.
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import { freshHome } from './lib/harness.mjs';
import { expectVault, writeBackup } from './lib/phoneBackups.mjs';
import { downloads, leftovers, liveFile, mountReadOnly, readLive, restoreOnSetup, snapshots, start, stop, TEXT } from './lib/storeFaults.mjs';

const FIRST = '2025-03-01T10:00:00.000Z';
const LATER = '2025-04-01T10:00:00.000Z';

test('a read-only data folder: the vault opens for reading, and an import says why it cannot run', async (t) => {
  const home = freshHome(t);
  const dir = downloads(home);
  const family = writeBackup(dir, 'family.bryndlemar', { version: 4, seed: 7, createdAt: FIRST });
  const later = writeBackup(dir, 'later.bryndlemar', { version: 4, seed: 7, createdAt: LATER });
  let page = await start(t, home, { dialogFile: family.file });
  await restoreOnSetup(page, family);
  await stop(page);
  // An import copy a killed import left, which the read-only folder keeps from being removed.
  writeFileSync(join(home.dataDir, 'vault.sqlite.importing'), 'left over');
  const before = readLive(home);

  const undo = await mountReadOnly(t, home.dataDir);
  page = await start(t, home);
  assert.equal(await page.heading(), 'Family', 'the vault shows, not the setup screen');
  // The web view's storage lives in the read-only folder too, so the answer to the update question
  // may not be readable: the question can come again a moment after the start, over the password
  // field. The user answers it first.
  const asked = await page
    .until(`return !!document.querySelector('[role=alertdialog]')?.innerText.includes('Check for updates automatically?');`, 'the update question', 8000)
    .then(() => true, () => false);
  if (asked) await page.press('No');
  await page.unlock(family.expected.masterPassword);
  await page.screenshot('store-trouble-read-only-open');
  await page.drop(later.file, later.name);
  await page.openWith(later.passphrase);
  await page.importNow();
  assert.deepEqual(await page.sheetAlerts(), [TEXT.readOnly]);
  await page.screenshot('store-trouble-read-only-import');
  await stop(page);
  await undo();
  assert.ok(readLive(home).equals(before));
});

test('a damaged page in the copy: the vault still opens, and a newer backup replaces it without a false clash', async (t) => {
  const home = freshHome(t);
  const dir = downloads(home);
  const family = writeBackup(dir, 'family.bryndlemar', { version: 4, seed: 7, items: 400, createdAt: FIRST });
  const later = writeBackup(dir, 'later.bryndlemar', { version: 4, seed: 7, items: 400, createdAt: LATER });
  let page = await start(t, home, { dialogFile: family.file });
  await restoreOnSetup(page, family);
  await stop(page);

  // Sixteen bytes in a page half-way through the file no longer decrypt.
  const damaged = readLive(home);
  const middle = Math.floor(damaged.length / 4096 / 2) * 4096;
  for (let i = 200; i < 216; i++) damaged[middle + i] ^= 0xff;
  writeFileSync(liveFile(home), damaged);

  page = await start(t, home);
  await page.unlock(family.expected.masterPassword);
  await page.drop(later.file, later.name);
  await page.openWith(later.passphrase);
  assert.match(await page.sheetText(), new RegExp(`This backup has ${later.expected.itemCount} items\\. Your desktop copy has \\d+\\.`));
  await page.importNow();
  assert.deepEqual(await page.sheetAlerts(), [TEXT.done]);
  await page.press('Keep it');
  await page.eval('window.__before = true; return 1;');
  await page.press('Close');
  await page.until(`return !window.__before && document.querySelector('[role=heading]')?.textContent === 'Family';`, 'the unlock screen in a fresh page', 20000);
  await expectVault(page.all, later.expected.vaultId, later.expected);
  const kept = snapshots(home).filter((name) => name.startsWith(`${family.expected.vaultId}-`));
  assert.equal(kept.length, 1, JSON.stringify(snapshots(home)));
  assert.ok(readFileSync(join(home.dataDir, 'snapshots', kept[0])).equals(damaged), 'the damaged copy is kept as it was');
  assert.deepEqual(leftovers(home), []);
});
