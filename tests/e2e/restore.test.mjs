// e2e: long
// Phone backups restored through the real program: the setup screen and the import sheet, driven by
// real key presses, drops on the window and the file dialog. Every version restores what the phone
// put in; a backup older than the copy, one that clashes with another vault, one that names no vault
// and a much smaller one are each met as the user needs. (Damaged backups: restore-damaged.test.mjs.)
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { copyFileSync, existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, test } from 'node:test';

import { startDirect } from './lib/direct.mjs';
import { freshHome, waitUntil } from './lib/harness.mjs';
import { expectUnchanged, expectVault, storeState, writeBackup } from './lib/phoneBackups.mjs';
import { downloads, EARLIER, FAMILY_AT, FAMILY_BACKUP, homeWithCopy, LATER, LATEST, TEXT } from './lib/restoreFamily.mjs';
import { ui } from './lib/restoreUi.mjs';

const WHEN = { day: 'numeric', month: 'long', year: 'numeric', hour: 'numeric', minute: '2-digit' };
const when = (iso) => new Date(iso).toLocaleString(undefined, WHEN);
const olderText = (iso) =>
  `This backup is older than your desktop copy, which came from a backup made on ${when(iso)}. Make a new backup on your phone and import that.`;

// The live copy of the first test, with Family restored, for the tests after it.
const keptDir = mkdtempSync(join(tmpdir(), 'bd-restore-'));
after(() => rmSync(keptDir, { recursive: true, force: true }));
let familyStore = null;
let family = null;

function homeWithFamily(t) {
  assert.ok(familyStore, 'the setup test runs first');
  return homeWithCopy(t, familyStore);
}

test('the setup screen restores a backup chosen in the file dialog; the unlock screen follows', async (t) => {
  const home = freshHome(t);
  const backup = writeBackup(downloads(home), 'family.bryndlemar', FAMILY_BACKUP);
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

  familyStore = join(keptDir, 'vault.sqlite');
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

test('an older backup, a clash with another vault, a backup that names no vault and a much smaller one', async (t) => {
  const home = homeWithFamily(t);
  const dir = downloads(home);
  const answer = join(dir, 'answer.bryndlemar');
  const page = ui(await startDirect(t, { home, env: { BRYNDLEMAR_TEST_DIALOG_ANSWER: answer } }));
  await page.unlock(family.expected.masterPassword);

  // Older than the backup Family came from: chosen in the dialog, refused before any review.
  const state = storeState(home.dataDir);
  const older = writeBackup(dir, 'answer.bryndlemar', { version: 4, seed: 7, createdAt: EARLIER });
  await page.act('menu import');
  await page.until(`return !!document.querySelector('[data-testid="import-sheet"]');`, 'the import sheet');
  await page.press('Choose the backup file');
  await page.openWith(older.passphrase);
  assert.equal(await page.sheetMessage(), olderText(FAMILY_AT));
  assert.equal(await page.button('Import'), 'missing');
  expectUnchanged(state, storeState(home.dataDir), 'older');
  await page.press('Close');

  // The same items under another vault's id: reviewed as a new vault, refused at the insert.
  const clash = writeBackup(dir, 'clash.bryndlemar', { version: 4, seed: 7, vaultId: randomUUID(), createdAt: LATER });
  await page.drop(clash.file, clash.name);
  await page.openWith(clash.passphrase);
  assert.match(await page.sheetText(), /This backup has 18 items\. It will be added as a new vault, Family\./);
  await page.importNow();
  assert.deepEqual(await page.sheetAlerts(), [TEXT.clash]);
  assert.equal(await page.eval(`return document.querySelector('[data-testid="import-sheet"] input[aria-label="Backup passphrase"]').value;`), '');
  assert.equal(await page.button('Open backup'), 'disabled');
  await page.screenshot('restore-sheet-clash');
  expectUnchanged(state, storeState(home.dataDir), 'clash');

  // A backup that names no vault: the user chooses; replacing Family with an older backup is refused.
  const unnamed = writeBackup(dir, 'unnamed.bryndlemar', { version: 4, seed: 7, vaultId: null, createdAt: EARLIER });
  await page.drop(unnamed.file, unnamed.name);
  await page.openWith(unnamed.passphrase);
  assert.match(await page.sheetText(), /This backup was made before backups recorded which vault they came from, so choose where it goes\./);
  assert.deepEqual(
    await page.eval(`return [...document.querySelectorAll('[role=radiogroup] [role=radio]')].map((r) => [r.getAttribute('aria-label'), r.getAttribute('aria-checked')]);`),
    [['Replace Family', 'false'], ['Add as a new vault', 'false']],
  );
  assert.match(await page.sheetText(), /This backup has 18 items\.\n/);
  assert.equal(await page.button('Import'), 'disabled', 'no choice yet');
  await page.press('Replace Family');
  await page.until(`return document.querySelector('[data-testid="import-sheet"]').innerText.includes(${JSON.stringify(olderText(FAMILY_AT))});`, 'the older text');
  assert.equal(await page.button('Import'), 'disabled', 'older than the copy');
  await page.screenshot('restore-sheet-choose-vault');
  await page.press('Add as a new vault');
  assert.match(await page.sheetText(), /This backup has 18 items\. It will be added as a new vault, Family\./);
  assert.equal(await page.button('Import'), 'enabled');
  await page.press('Cancel');
  await page.until(`return !document.querySelector('[data-testid="import-sheet"]');`, 'the sheet to close');
  expectUnchanged(state, storeState(home.dataDir), 'cancelled review');

  // Version 1 of Family, made later: 10 items where the copy has 18, imported only after IMPORT.
  const smaller = writeBackup(dir, 'smaller.bryndlemar', { version: 1, seed: 7, createdAt: LATEST });
  await page.drop(smaller.file, smaller.name);
  await page.openWith(smaller.passphrase);
  const review = await page.sheetText();
  assert.match(review, /This backup has 10 items\. Your desktop copy has 18\./);
  assert.ok(review.includes(`Your desktop copy came from a backup made on ${when(FAMILY_AT)}.`), review);
  assert.ok(review.includes('This backup has a lot fewer items (10 instead of 18). Import anyway?'), review);
  assert.ok(!review.includes('fewer item than') && !review.includes('fewer items than'), 'no fewer line beside the warning');
  assert.equal(await page.button('Import'), 'disabled');
  // Key presses reach the page after xdotool returns: the checks wait for the whole word.
  const word = (text) => `return document.querySelector('input[aria-label="Type IMPORT to continue"]')?.value === ${JSON.stringify(text)};`;
  await page.typeInto('Type IMPORT to continue', 'import');
  await page.until(word('import'), 'the word in lower case');
  assert.equal(await page.button('Import'), 'disabled', 'lower case is not the word');
  await page.key('ctrl+a', 'BackSpace');
  await page.until(word(''), 'an empty field');
  await page.typeKeys(' IMPORT ');
  await page.until(word(' IMPORT '), 'the word');
  await waitUntil(async () => (await page.button('Import')) === 'enabled', { what: 'Import to be enabled by the word' });
  await page.screenshot('restore-sheet-shrink');
  await page.importNow();
  assert.deepEqual(await page.sheetAlerts(), ['Import done.']);
  await page.press('Delete the file');
  await page.until(`return document.querySelector('[data-testid="import-sheet"]').innerText.includes('The backup file was deleted.');`, 'the deletion');
  assert.equal(existsSync(smaller.file), false);
  // Family was open: the switch to its new copy locks it, in a fresh page.
  await page.eval('window.__before = true; return 1;');
  await page.press('Close');
  await page.until(`return !window.__before && document.querySelector('[role=heading]')?.textContent === 'Family';`, 'the unlock screen in a fresh page', 20000);
  await expectVault(page.all, family.expected.vaultId, smaller.expected);
  assert.deepEqual(await page.all('SELECT backup_created_at FROM desktop_copies WHERE vault_id = ?', [family.expected.vaultId]), [
    { backup_created_at: LATEST },
  ]);
  assert.deepEqual(storeState(home.dataDir).staged, []);
  await page.unlock(smaller.expected.masterPassword);
});
