// Phone backups restored through the real program: the setup screen and the import sheet, driven by
// real key presses, drops on the window and the file dialog. Every version restores what the phone
// put in; every damaged file fails with its text and leaves the desktop copy as it was.
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';

import { startDirect } from './lib/direct.mjs';
import { freshHome } from './lib/harness.mjs';
import { DEFAULT_PASSPHRASE, expectUnchanged, expectVault, FAULTS, storeState, writeBackup } from './lib/phoneBackups.mjs';
import { ui } from './lib/restoreUi.mjs';

// The Family vault here came from a backup made at FAMILY_AT; the other times are before and after it.
const FAMILY_AT = '2025-03-01T10:00:00.000Z';
const EARLIER = '2025-02-01T09:30:00.000Z';
const LATER = '2025-03-02T10:00:00.000Z';
const LATEST = '2025-04-01T08:15:00.000Z';

const TEXT = {
  wrong_passphrase: "That passphrase didn't open this backup. It's the backup passphrase, not your master password.",
  invalid_format: "This file is damaged or isn't a Bryndlemar backup.",
  corrupt: "This file is damaged or isn't a Bryndlemar backup.",
  unsupported_version: 'This backup needs a newer Bryndlemar. Update the desktop app first.',
  clash: "This backup holds items that are already in another vault on this computer, so it wasn't imported. Your desktop copy didn't change.",
  upToDate: 'Already up to date. Nothing changed.',
};
const WHEN = { day: 'numeric', month: 'long', year: 'numeric', hour: 'numeric', minute: '2-digit' };
const when = (iso) => new Date(iso).toLocaleString(undefined, WHEN);
const olderText = (iso) =>
  `This backup is older than your desktop copy, which came from a backup made on ${when(iso)}. Make a new backup on your phone and import that.`;

// The data folder of the first test, with Family restored, for the tests after it.
let familyStore = null;
let family = null;

function homeWithFamily(t) {
  assert.ok(familyStore, 'the setup test runs first');
  const home = freshHome(t);
  mkdirSync(home.dataDir, { recursive: true, mode: 0o700 });
  copyFileSync(familyStore, join(home.dataDir, 'vault.sqlite'));
  return home;
}

function downloads(home) {
  const dir = join(home.home, 'Downloads');
  mkdirSync(dir, { recursive: true });
  return dir;
}

test('the setup screen restores a backup chosen in the file dialog; the unlock screen follows', async (t) => {
  const home = freshHome(t);
  const backup = writeBackup(downloads(home), 'family.bryndlemar', { version: 4, seed: 7, createdAt: FAMILY_AT });
  const page = ui(await startDirect(t, { home, env: { BRYNDLEMAR_TEST_DIALOG_ANSWER: backup.file } }));
  await page.until('return document.body.innerText.includes("Bryndlemar on this computer");', 'the setup screen');

  await page.press('Restore from your phone backup');
  await page.until(`return document.activeElement?.getAttribute('aria-label') === 'Backup passphrase';`, 'the passphrase field');
  assert.match(await page.bodyText(), /family\.bryndlemar/);
  assert.equal(await page.button('Restore from your phone backup'), 'disabled', 'no passphrase yet');
  await page.typeKeys(backup.passphrase);
  assert.equal(await page.button('Restore from your phone backup'), 'enabled');
  await page.screenshot('restore-setup-passphrase');

  // Enter restores; the button counts the items as they arrive.
  const counts = page.watchText('[role=button][aria-busy=true]');
  await page.key('Return');
  await page.until('return !!document.querySelector(\'input[aria-label="Master password"]\');', 'the unlock screen', 60000);
  const seen = await counts.stop();
  assert.ok(seen.some((text) => /^Importing… \d+ of 18$/.test(text) || text === 'Restoring your vault…'), `the busy button: ${seen}`);
  assert.equal(await page.heading(), 'Family');
  await page.screenshot('restore-setup-unlock');

  const state = storeState(home.dataDir);
  assert.deepEqual([state.importing, state.staged], [false, []]);
  await expectVault(page.all, backup.expected.vaultId, backup.expected);
  assert.deepEqual(await page.all('SELECT vault_id, backup_created_at FROM desktop_copies'), [
    { vault_id: backup.expected.vaultId, backup_created_at: FAMILY_AT },
  ]);

  await page.unlock(backup.expected.masterPassword);
  await page.screenshot('restore-setup-unlocked');

  // The same file again, from the File menu and the dialog: already here.
  await page.act('menu import');
  await page.until(`return !!document.querySelector('[data-testid="import-sheet"]');`, 'the import sheet');
  await page.press('Choose the backup file');
  await page.openWith(backup.passphrase);
  assert.equal(await page.sheetMessage(), TEXT.upToDate);
  expectUnchanged(state, storeState(home.dataDir), 'up to date');

  familyStore = join(mkdtempSync(join(tmpdir(), 'bd-restore-')), 'vault.sqlite');
  copyFileSync(join(home.dataDir, 'vault.sqlite'), familyStore);
  family = backup;
});

// Each version adds a vault of its own beside Family, by a drop on the window.
const VERSIONS = [
  { version: 3, seed: 13, vaultName: 'Parents', shownAs: 'Parents', shots: true },
  { version: 2, seed: 12, vaultName: 'Estate', shownAs: 'Estate' },
  { version: 1, seed: 11, vaultName: 'Family', shownAs: 'Family (2)' },
];

test('dropped backups of versions 1, 2 and 3 add vaults that unlock; the same file again is up to date', async (t) => {
  const home = homeWithFamily(t);
  const page = ui(await startDirect(t, { home }));
  await page.unlock(family.expected.masterPassword);
  const familyRows = await page.all('SELECT * FROM desktop_copies WHERE vault_id = ?', [family.expected.vaultId]);

  for (const { version, seed, vaultName, shownAs, shots } of VERSIONS) {
    const backup = writeBackup(downloads(home), `v${version}.bryndlemar`, { version, seed, vaultName, createdAt: LATER });
    const { expected } = backup;
    await page.drop(backup.file, backup.name);
    await page.openWith(backup.passphrase, { shot: shots ? 'restore-sheet-passphrase' : null });
    const review = await page.sheetText();
    assert.match(review, new RegExp(`Made on your phone on ${when(LATER)}\\.`), `v${version}`);
    assert.match(review, new RegExp(`This backup has ${expected.itemCount} items\\. It will be added as a new vault, ${vaultName}\\.`));
    if (shots) await page.screenshot('restore-sheet-review');

    await page.importNow();
    assert.deepEqual(await page.sheetAlerts(), ['Import done.'], `v${version}`);
    assert.match(await page.sheetText(), /Unlock to see the new copy\.\nDelete the backup file from Downloads now\?/);
    if (shots) await page.screenshot('restore-sheet-done');
    await page.press('Keep it');
    await page.press('Close');
    await page.until(`return !document.querySelector('[data-testid="import-sheet"]') && document.querySelector('[role=heading]')?.textContent === ${JSON.stringify(shownAs)};`, `the unlock screen of ${shownAs}`);
    assert.ok(existsSync(backup.file), 'the file was kept');

    await expectVault(page.all, expected.vaultId, expected, { name: shownAs });
    assert.deepEqual(
      await page.all('SELECT * FROM desktop_copies WHERE vault_id = ?', [family.expected.vaultId]),
      familyRows,
      'Family is as it was',
    );
    assert.equal(await expectVault(page.all, family.expected.vaultId, family.expected), family.expected.itemCount);
    await page.unlock(expected.masterPassword);
    assert.match(await page.bodyText(), new RegExp(`BRYNDLEMAR\\n${shownAs.replace(/[()]/g, '\\$&')}\\n`));

    const state = storeState(home.dataDir);
    await page.drop(backup.file, backup.name);
    await page.openWith(backup.passphrase);
    assert.equal(await page.sheetMessage(), TEXT.upToDate, `v${version}`);
    expectUnchanged(state, storeState(home.dataDir), `v${version} up to date`);
    await page.press('Close');
  }
  const names = await page.all('SELECT name FROM vaults ORDER BY name');
  assert.deepEqual(names.map((v) => v.name), ['Estate', 'Family', 'Family (2)', 'Parents']);
});
