// The host killed at points of a large import started from the import sheet: while the files are
// staged, while the rows go in, and at the commit, before and after the new copy takes the live
// copy's name. After a restart the copy is always whole: the old one, byte for byte, until the
// rename, the new one after it; and nothing of the import is left behind.
import assert from 'node:assert/strict';
import { existsSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import { freshHome, waitUntil } from './lib/harness.mjs';
import { writeBackup } from './lib/phoneBackups.mjs';
import { downloads, leftovers, readLive, restoreOnSetup, start, stop } from './lib/storeFaults.mjs';

const FIRST = '2025-03-01T10:00:00.000Z';
const LATER = '2025-04-01T10:00:00.000Z';

function stagedCount(home) {
  const dir = join(home.dataDir, 'import-files');
  try {
    return existsSync(dir) ? readdirSync(dir).length : 0;
  } catch {
    return 0;
  }
}

// Waits, looking every few milliseconds, for the point of the import at which to kill the host.
function reached(point, home, page) {
  let most = 0;
  const checks = {
    // Files are being written into the staging folder.
    staging: () => stagedCount(home) > 0,
    // The insert binds the staged files and removes each: fewer than there were, some still there.
    inserts: () => {
      const count = stagedCount(home);
      most = Math.max(most, count);
      return most > 2 && count > 0 && count < most;
    },
    renaming: () => page.page.app.output().stdout.includes('commit renaming'),
    renamed: () => page.page.app.output().stdout.includes('commit renamed'),
  };
  return waitUntil(checks[point], { what: `the import to reach ${point}`, timeoutMs: 90000, intervalMs: 2 });
}

test('a host killed at any point of a large import restarts with a whole copy and nothing left over', async (t) => {
  const home = freshHome(t);
  const dir = downloads(home);
  const family = writeBackup(dir, 'family.bryndlemar', { version: 4, seed: 7, createdAt: FIRST });
  const big = writeBackup(dir, 'big.bryndlemar', { version: 4, seed: 7, items: 150, docMb: 8, docMaxMb: 1, createdAt: LATER });
  let page = await start(t, home, { dialogFile: family.file });
  await restoreOnSetup(page, family);
  await stop(page);
  const before = readLive(home);

  // Each start checks what the kill before it left, then runs the import to the next point.
  const points = ['staging', 'inserts', 'renaming', 'renamed'];
  let killedAt = null;
  for (const point of [...points, null]) {
    page = await start(t, home, { env: { BRYNDLEMAR_TEST_COMMIT_PAUSE: '1500' } });
    assert.equal(await page.heading(), 'Family', String(killedAt));
    if (killedAt) {
      const rows = await page.all('SELECT backup_created_at AS at, (SELECT count(*) FROM credentials) AS credentials FROM desktop_copies');
      if (killedAt === 'renamed') {
        assert.deepEqual(rows, [{ at: LATER, credentials: big.expected.credentials.length }], killedAt);
      } else {
        assert.ok(readLive(home).equals(before), `${killedAt}: the copy is byte for byte the one before the import`);
        assert.deepEqual(rows, [{ at: FIRST, credentials: family.expected.credentials.length }], killedAt);
      }
      assert.deepEqual(await page.all('PRAGMA integrity_check'), [{ integrity_check: 'ok' }], killedAt);
      assert.deepEqual(leftovers(home), [], killedAt);
    }
    if (point === null) break;
    await page.unlock(family.expected.masterPassword);
    await page.drop(big.file, big.name);
    await page.openWith(big.passphrase);
    await page.press('Import');
    await reached(point, home, page);
    await stop(page);
    killedAt = point;
  }
  await stop(page);
});
