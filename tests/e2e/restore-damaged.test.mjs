// e2e: long
// Damaged phone backups dropped on the real program's window with the Family vault in its copy, the
// passphrase typed with real key presses into the import sheet: every damaged file the simulated
// phone writes fails with its text and leaves the desktop copy as it was; a backup whose only fault
// is a missing file imports without that file.
import assert from 'node:assert/strict';
import { copyFileSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { startDirect } from './lib/direct.mjs';
import { freshHome } from './lib/harness.mjs';
import { DEFAULT_PASSPHRASE, expectUnchanged, expectVault, FAULTS, storeState, writeBackup, writeBackupsAside } from './lib/phoneBackups.mjs';
import { downloads, FAMILY_BACKUP, homeWithCopy, LATER, LATEST, TEXT } from './lib/restoreFamily.mjs';
import { ui } from './lib/restoreUi.mjs';

// Every damaged backup the simulated phone writes, of Family and made after its copy, so that the
// ones that open go on to a review that replaces Family and fail while importing.
const DAMAGED = Object.entries(FAULTS).flatMap(([fault, { versions, expect }]) =>
  versions
    .filter((version) => expect(version, { documents: [{ id: '' }, { id: '' }] }).outcome === 'error')
    .map((version) => ({ name: `${fault}-v${version}.bryndlemar`, fault, version, options: { version, fault, seed: 7, createdAt: LATER } })),
);
// Written while Family is restored and the tests run, a version at a time in the order the tests
// take them: the simulated phone takes a while over seventy files.
const damagedDir = mkdtempSync(join(tmpdir(), 'bd-damaged-'));
const damagedFiles = new Map();
[1, 2, 3, 4].reduce((previous, version) => {
  const written = previous.then(() => writeBackupsAside(damagedDir, DAMAGED.filter((row) => row.version === version)));
  damagedFiles.set(version, written);
  return written.catch(() => {});
}, Promise.resolve());
// A failure shows in the tests that use the files, not as a stray rejection before them.
const damagedDone = Promise.all([...damagedFiles.values()].map((written) => written.catch(() => {})));
after(async () => {
  await damagedDone;
  rmSync(damagedDir, { recursive: true, force: true });
});

// The desktop copy each test starts from: Family, restored on the setup screen as a user does it
// (restore.test.mjs checks that restore itself).
const keptDir = mkdtempSync(join(tmpdir(), 'bd-restore-damaged-'));
after(() => rmSync(keptDir, { recursive: true, force: true }));
const familyStore = join(keptDir, 'vault.sqlite');
let family = null;

before(async () => {
  const cleanups = [];
  const t = { after: (cleanup) => cleanups.push(cleanup) };
  try {
    const home = freshHome(t);
    const backup = writeBackup(downloads(home), 'family.bryndlemar', FAMILY_BACKUP);
    const page = ui(await startDirect(t, { home, env: { BRYNDLEMAR_TEST_DIALOG_ANSWER: backup.file } }));
    await page.until('return document.body.innerText.includes("Bryndlemar on this computer");', 'the setup screen');
    await page.press('Restore from your phone backup');
    await page.until(`return document.activeElement?.getAttribute('aria-label') === 'Backup passphrase';`, 'the passphrase field');
    await page.typeKeys(backup.passphrase);
    await page.key('Return');
    await page.until('return !!document.querySelector(\'input[aria-label="Master password"]\');', 'the unlock screen', 60000);
    copyFileSync(join(home.dataDir, 'vault.sqlite'), familyStore);
    family = backup;
  } finally {
    for (const cleanup of cleanups.reverse()) await cleanup();
  }
});

// Drops each damaged backup of a version in turn, on one program with Family unlocked; the sheet of
// the fault `shown` is kept as a screenshot.
async function failEach(t, version, shown = null) {
  assert.ok(family, 'Family was restored');
  const home = homeWithCopy(t, familyStore);
  const dir = downloads(home);
  const page = ui(await startDirect(t, { home }));
  await page.unlock(family.expected.masterPassword);
  const before = storeState(home.dataDir);
  const written = await damagedFiles.get(version);
  for (const { name, fault } of DAMAGED.filter((row) => row.version === version)) {
    const what = `${fault}, version ${version}`;
    const backup = written.get(name);
    const { expectation } = backup;
    await page.drop(backup.file, backup.name);
    await page.openWith(DEFAULT_PASSPHRASE);
    if (expectation.stage === 'import') {
      assert.equal(await page.button('Import'), 'enabled', `${what}: opens for review`);
      await page.importNow();
    } else {
      assert.equal(await page.button('Import'), 'missing', `${what}: fails on opening`);
    }
    assert.deepEqual(await page.sheetAlerts(), [TEXT[expectation.code]], what);
    if (fault === shown) await page.screenshot(`restore-sheet-damaged-v${version}`);
    expectUnchanged(before, storeState(home.dataDir), what);
  }
  return { home, dir, page };
}

// A test for each version, so that each takes a program of its own for a part of the table.
for (const [version, shown] of [[1], [2, 'tampered'], [3]]) {
  test(`every damaged version ${version} backup fails with its text and changes nothing`, async (t) => {
    await failEach(t, version, shown);
  });
}

test('every damaged version 4 backup fails with its text and changes nothing; a missing file is skipped', async (t) => {
  const { page, dir, home } = await failEach(t, 4, 'swapped-frames');

  const skipping = writeBackup(dir, 'missing-file.bryndlemar', { version: 4, fault: 'missing-file', seed: 7, createdAt: LATEST });
  await page.drop(skipping.file, skipping.name);
  await page.openWith(skipping.passphrase);
  await page.importNow();
  assert.deepEqual(await page.sheetAlerts(), ["Import done. 1 item couldn't be opened and was skipped."]);
  await page.screenshot('restore-sheet-done-skipped');
  await page.press('Keep it');
  await page.eval('window.__before = true; return 1;');
  await page.press('Close');
  await page.until(`return !window.__before && !!document.querySelector('input[aria-label="Master password"]');`, 'the unlock screen', 20000);
  const { skippedIds } = skipping.expectation;
  assert.equal(skippedIds.length, 1);
  await expectVault(page.all, family.expected.vaultId, skipping.expected, { skippedIds });
  assert.deepEqual(storeState(home.dataDir).staged, []);
});
