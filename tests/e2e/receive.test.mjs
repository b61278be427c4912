// e2e: own network
// Receiving a vault from the phone through the real program: the receive sheet opened with real
// clicks and keys, its code read from a screenshot by a QR reader, the simulated phone sending a
// backup of a few hundred items with documents, the numbers compared, and the vault restored
// through the import sheet and read back. Also an interrupted transfer that resumes, and the dialog
// of a locked vault. Every phase is photographed, in light and in dark.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, test } from 'node:test';

import { startDirect } from './lib/direct.mjs';
import { freshHome, sleep } from './lib/harness.mjs';
import { expectVault } from './lib/phoneBackups.mjs';
import { startPhoneSim } from './lib/phonePeer.mjs';
import { clickButton, clickOn, qrCodes, screenShot } from './lib/pointer.mjs';
import { ui } from './lib/restoreUi.mjs';

const SHEET = '[data-testid="receive-sheet"]';
const IMPORT = '[data-testid="import-sheet"]';
const TEXT = {
  intro: 'Keep your phone and this computer on the same Wi-Fi.',
  scan: 'Scan this with your phone',
  waitingForPhone: 'Waiting for your phone…',
  preparing: 'Your phone is getting the vault ready…',
  resumable: 'The connection dropped. Make a new code and scan it with your phone. It picks up where it stopped.',
  done: 'Your vault is on this computer.',
  unlockFirst: 'Unlock Bryndlemar first, then receive.',
};

// The backup the phone writes in the first test; the second sends the same file again.
const scratch = mkdtempSync(join(tmpdir(), 'bd-receive-'));
after(() => rmSync(scratch, { recursive: true, force: true }));
const BACKUP = join(scratch, 'phone.bryndlemar');
const EXPECTED = join(scratch, 'expected.json');
let written = null;

const sheetText = (page) => page.eval(`return document.querySelector('${SHEET}')?.innerText ?? '';`);
const untilSheetShows = (page, text, timeoutMs = 30000) =>
  page.waitFor(`return (document.querySelector('${SHEET}')?.innerText ?? '').includes(${JSON.stringify(text)});`, text, timeoutMs);

// The program on a fresh home; the next test's program must not find this one still holding the
// application's name.
async function openProgram(t, home = freshHome(t)) {
  const page = await startDirect(t, { home });
  t.after(async () => {
    page.app.child.kill('SIGKILL');
    await page.app.exit;
  });
  await page.waitFor('return document.body.innerText.includes("Bryndlemar on this computer");', 'the setup screen', 20000);
  return page;
}

async function hostState(page) {
  const reply = await page.eval('return await window.webkit.messageHandlers.bryndlemar.postMessage({ cmd: "transfer_state", args: "{}" });');
  return reply.ok;
}

// The dark look, chosen in Settings as a user does.
async function setDark(page) {
  await page.key('ctrl+comma');
  await page.waitFor('return !!document.querySelector("[role=dialog][aria-label=Settings]");', 'the settings sheet');
  await page.eval('document.querySelector("[role=radiogroup][aria-label=Appearance] [aria-label=Dark]").click(); return 1;');
  await page.key('Escape');
  await page.waitFor('return !document.querySelector("[role=dialog]");', 'the settings sheet to close');
}

// The sheet's own background, as [r, g, b].
const sheetBackground = (page) =>
  page.eval(`return getComputedStyle(document.querySelector('${SHEET}')).backgroundColor.match(/\\d+/g).slice(0, 3).map(Number);`);

// The six digits on screen, as the user reads them.
async function shownNumber(page) {
  return page.waitFor(
    `const n = [...document.querySelectorAll('${SHEET} [aria-label]')].map((e) => e.getAttribute('aria-label')).find((l) => /^\\d( \\d){5}$/.test(l)); return n ? n.replace(/ /g, '') : null;`,
    'the number on screen',
  );
}

// The import sheet in its transfer form: its review, Import pressed with a click, and its end.
async function importReceived(page, shotPrefix) {
  await page.waitFor(`return !!document.querySelector('${IMPORT} [role=button][aria-label="Import"]');`, 'the review of what arrived', 60000);
  const review = await page.eval(`return document.querySelector('${IMPORT}').innerText;`);
  assert.match(review, /^Receive from your phone/);
  assert.match(review, /Sent from your phone/);
  await screenShot(page, `${shotPrefix}-review`);
  await clickButton(page, 'Import');
  await page.waitFor(
    `const s = document.querySelector('${IMPORT}'); return !!s && !s.querySelector('[role=progressbar]') && !!s.querySelector('[role=alert]');`,
    'the end of the import',
    120000,
  );
  assert.match(await page.eval(`return document.querySelector('${IMPORT} [role=alert]').textContent;`), new RegExp(`^${TEXT.done}`));
  await screenShot(page, `${shotPrefix}-done`);
  await clickButton(page, 'Close');
  await page.waitFor(`return !document.querySelector('${IMPORT}') && !document.querySelector('${SHEET}') && !!document.querySelector('input[aria-label="Master password"]');`, 'the new vault, locked', 30000);
}

test('a vault from the phone: the code from the screen, the same number on both, restored whole', async (t) => {
  const page = await openProgram(t);

  await clickButton(page, 'Receive from your phone');
  await untilSheetShows(page, TEXT.intro);
  await screenShot(page, 'receive-intro-light');
  assert.equal(await page.eval('return document.querySelectorAll("[inert]").length;'), 1, 'the screen beneath is inert');

  await clickButton(page, 'Show the code');
  await untilSheetShows(page, TEXT.scan);
  const picture = await screenShot(page, 'receive-code-light');
  const held = await hostState(page);
  assert.equal(held.phase, 'waiting');
  assert.deepEqual(await qrCodes(picture), [held.code], 'the QR code on screen is the code the host holds');
  assert.match(await sheetText(page), /This code works for (3:00|2:5\d)/);

  const phone = startPhoneSim(t, ['--qr', picture, '--out', BACKUP, '--expected', EXPECTED, '--seed', '11', '--items', '300',
    '--doc-mb', '4', '--confirm', 'stdin', '--preparing-ms', '1500', '--pause-at', '1000000']);
  const [, phoneNumber] = await phone.line(/^number (\d{6})$/, 60000);
  await untilSheetShows(page, 'Do your phone and this computer both show');
  assert.equal(await shownNumber(page), phoneNumber, 'both screens show the same six digits');
  assert.match(await sheetText(page), new RegExp(`${phoneNumber.slice(0, 3)} ${phoneNumber.slice(3)}`));
  await screenShot(page, 'receive-number-light');

  await clickButton(page, 'They match');
  await phone.line(/^confirmed$/);
  await untilSheetShows(page, TEXT.waitingForPhone);
  assert.equal(await page.eval(`return !!document.querySelector('${SHEET} [aria-label="They match"]');`), false);
  await screenShot(page, 'receive-waiting-for-phone-light');
  phone.send('confirm');
  await untilSheetShows(page, TEXT.preparing);
  await screenShot(page, 'receive-preparing-light');
  await phone.line(/^paused \d+$/, 60000);
  await untilSheetShows(page, 'Receiving your vault…');
  await screenShot(page, 'receive-transferring-light');
  phone.send('continue');

  const [, size] = await phone.line(/^sent (\d+)$/, 60000);
  written = JSON.parse(readFileSync(EXPECTED, 'utf8'));
  assert.equal(Number(size), readFileSync(BACKUP).length);
  await importReceived(page, 'receive-light');
  await phone.line(/^done$/, 60000);
  assert.equal(await phone.exit, 0);

  const restored = ui(page);
  const count = await expectVault(restored.all, written.expected.vaultId, written.expected);
  assert.ok(count >= 300, `${count} items`);
  assert.deepEqual(await hostState(page), null, 'the receiver is finished');
  assert.equal((await restored.all('SELECT COUNT(*) AS n FROM documents')).at(0).n, written.expected.documents.length);
});

test('an interrupted transfer picks up where it stopped with a new code; a locked vault asks to unlock first', async (t) => {
  assert.ok(written, 'the first test wrote the backup');
  const home = freshHome(t);
  const page = await openProgram(t, home);
  await setDark(page);

  // File › Receive from your phone, with the keyboard.
  await page.key('alt+f');
  await sleep(400);
  await page.key('r');
  await untilSheetShows(page, TEXT.intro);
  assert.ok((await sheetBackground(page)).every((c) => c < 80), 'a dark sheet');
  await screenShot(page, 'receive-intro-dark');
  await clickButton(page, 'Show the code');
  await untilSheetShows(page, TEXT.scan);
  const picture = await screenShot(page, 'receive-code-dark');
  const first = await hostState(page);
  assert.deepEqual(await qrCodes(picture), [first.code], 'the dark sheet draws the code black on white');

  const size = readFileSync(BACKUP).length;
  const sha = createHash('sha256').update(readFileSync(BACKUP)).digest('hex');
  const copy = ['--file', BACKUP, '--key', 'transfer passphrase 11', '--vault-id', written.expected.vaultId, '--copy-id', 'copy-resumed-0123456789'];
  const codeFile = join(scratch, 'code.txt');
  writeFileSync(codeFile, `${first.code}\n`);
  const phone = startPhoneSim(t, ['--code-file', codeFile, ...copy, '--stop-after', String(Math.floor(size / 2))]);
  const [, number] = await phone.line(/^number (\d{6})$/, 60000);
  assert.equal(await shownNumber(page), number);
  await screenShot(page, 'receive-number-dark');
  await clickButton(page, 'They match');
  const [, stoppedAt] = await phone.line(/^stopped (\d+)$/, 60000);
  await untilSheetShows(page, TEXT.resumable);
  const alert = await page.eval(`const a = document.querySelector('${SHEET} [role=alert]'); return [a.textContent, getComputedStyle(a).color, getComputedStyle(document.querySelector('${SHEET} [role=heading]')).color];`);
  assert.deepEqual(alert.slice(0, 1), [TEXT.resumable]);
  assert.equal(alert[1], alert[2], 'a resumable failure reads in the normal colour');
  assert.deepEqual(await hostState(page), { phase: 'failed', reason: 'closed', canResume: true });
  await screenShot(page, 'receive-resumable-dark');

  // A new code; the phone reads it from its standard input and offers the same copy again.
  await clickButton(page, 'Make a new code');
  await page.waitFor(`return (document.querySelector('${SHEET}')?.innerText ?? '').includes(${JSON.stringify(TEXT.scan)});`, 'the new code');
  const second = await hostState(page);
  assert.notEqual(second.code, first.code);
  const again = startPhoneSim(t, ['--code-file', '-', ...copy]);
  again.send(second.code);
  again.endInput();
  const [, number2] = await again.line(/^number (\d{6})$/, 60000);
  assert.equal(await shownNumber(page), number2);
  await clickButton(page, 'They match');
  const [, from] = await again.line(/^accept (\d+)$/, 60000);
  assert.ok(Number(from) > 0 && Number(from) <= Number(stoppedAt), `continued from the bytes held (${from} of ${stoppedAt} sent)`);
  const staged = join(home.dataDir, 'transfer-incoming', 'incoming.bryndlemar');
  await again.line(/^sent \d+$/, 60000);
  await page.waitFor(`return !!document.querySelector('${IMPORT}');`, 'the import sheet', 30000);
  assert.equal(createHash('sha256').update(readFileSync(staged)).digest('hex'), sha, 'the resumed copy is the phone\'s, byte for byte');
  await importReceived(page, 'receive-resumed-dark');
  await again.line(/^done$/, 60000);
  await expectVault(ui(page).all, written.expected.vaultId, written.expected);

  // The vault is locked now: receiving waits for an unlock.
  await page.key('alt+f');
  await sleep(400);
  await page.key('r');
  await page.waitFor(`return document.body.innerText.includes(${JSON.stringify(TEXT.unlockFirst)});`, 'the unlock-first dialog');
  assert.equal(await page.eval(`return !!document.querySelector('${SHEET}');`), false);
  await screenShot(page, 'receive-unlock-first-dark');
  await clickButton(page, 'Close');
  await page.waitFor(`return !document.body.innerText.includes(${JSON.stringify(TEXT.unlockFirst)});`, 'the dialog to close');
  assert.deepEqual(await hostState(page), null, 'no session was started');
});
