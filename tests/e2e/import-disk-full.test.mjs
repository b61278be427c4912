// A disk too full for an import: it fails before it writes anything large, leaves nothing behind,
// and the next import works once there is room.
import assert from 'node:assert/strict';
import { rmSync, statfsSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import { freshHome } from './lib/harness.mjs';
import { expectVault, writeBackup } from './lib/phoneBackups.mjs';
import { downloads, leftovers, mountTmpfs, readLive, restoreOnSetup, snapshots, start, TEXT } from './lib/storeFaults.mjs';

const FIRST = '2025-03-01T10:00:00.000Z';
const LATER = '2025-04-01T10:00:00.000Z';
const MB = 1048576;

test('a nearly full disk: an import that cannot fit fails before writing anything large, and works once there is room', async (t) => {
  const home = freshHome(t);
  await mountTmpfs(t, home.dataDir, 64);
  const family = writeBackup(downloads(home), 'family.bryndlemar', { version: 4, seed: 7, createdAt: FIRST });
  const page = await start(t, home, { dialogFile: family.file });
  await restoreOnSetup(page, family);
  await page.unlock(family.expected.masterPassword);
  const big = writeBackup(downloads(home), 'big.bryndlemar', { version: 4, seed: 7, docMb: 12, createdAt: LATER });

  // Leave about 20 MB: the files alone would fit, the import as a whole would not.
  const filler = join(home.dataDir, 'filler');
  const { bavail, bsize } = statfsSync(home.dataDir);
  writeFileSync(filler, Buffer.alloc(bavail * bsize - 20 * MB));
  const before = readLive(home);

  await page.drop(big.file, big.name);
  await page.openWith(big.passphrase);
  await page.importNow();
  assert.deepEqual(await page.sheetAlerts(), [TEXT.noSpace]);
  await page.screenshot('import-disk-full-no-space');
  assert.ok(readLive(home).equals(before));
  assert.deepEqual(snapshots(home), []);
  assert.deepEqual(leftovers(home), []);

  rmSync(filler);
  // The failure stays on screen until the next opening has ended.
  await page.typeKeys(big.passphrase);
  await page.key('Return');
  await page.until(`return !!document.querySelector('[data-testid="import-sheet"] [role=button][aria-label="Import"]');`, 'the review', 30000);
  await page.importNow();
  assert.deepEqual(await page.sheetAlerts(), [TEXT.done]);
  await page.press('Keep it');
  await page.eval('window.__before = true; return 1;');
  await page.press('Close');
  await page.until(`return !window.__before && document.querySelector('[role=heading]')?.textContent === 'Family';`, 'the unlock screen in a fresh page', 20000);
  await expectVault(page.all, big.expected.vaultId, big.expected);
  const kept = snapshots(home);
  assert.equal(kept.length, 1, JSON.stringify(kept));
  assert.ok(kept[0].startsWith(`${family.expected.vaultId}-`));
  assert.deepEqual(leftovers(home), []);
});
