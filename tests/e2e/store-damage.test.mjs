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

// The reads a user may make of a damaged copy before an import: none, or a full read through the
// page's SQL command, which answers but leaves the engine refusing every later read of that copy
// until the host opens it afresh. Either way the copy's vault is found and replaced.
const DAMAGED_COPIES = [
  { name: 'sixteen bytes in a page half-way through', at: (size) => Math.floor(size / 4096 / 2) * 4096 + 200, bytes: 16, read: null },
  { name: 'sixty-four bytes in the middle of the file, read whole first', at: (size) => Math.floor(size / 2), bytes: 64, read: 'PRAGMA quick_check' },
];

for (const copy of DAMAGED_COPIES) {
  test(`a damaged copy (${copy.name}): the vault still opens, and a newer backup replaces it without a false clash`, async (t) => {
    const home = freshHome(t);
    const dir = downloads(home);
    const family = writeBackup(dir, 'family.bryndlemar', { version: 4, seed: 7, items: 400, createdAt: FIRST });
    const later = writeBackup(dir, 'later.bryndlemar', { version: 4, seed: 7, items: 400, createdAt: LATER });
    let page = await start(t, home, { dialogFile: family.file });
    await restoreOnSetup(page, family);
    await stop(page);

    // The bytes no longer decrypt.
    const damaged = readLive(home);
    const from = copy.at(damaged.length);
    for (let i = from; i < from + copy.bytes; i++) damaged[i] ^= 0xff;
    writeFileSync(liveFile(home), damaged);

    page = await start(t, home);
    await page.unlock(family.expected.masterPassword);
    await page.drop(later.file, later.name);
    // Once the sheet is open, so that the next reads are those of the review.
    if (copy.read) {
      const [report] = await page.all(copy.read);
      assert.notDeepEqual(Object.values(report), ['ok'], 'the read met the damaged page');
    }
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
}
