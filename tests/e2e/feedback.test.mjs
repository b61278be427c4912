// e2e: own network
// An answer on screen for every action, by real clicks and keys: numbers that do not match end the
// transfer with a word on what happened and what to do; a saved website with no browser to take it
// says so; a backup file handed over while the vault is locked waits for the unlock and then opens
// for import; and the import sheet's first step has its Cancel.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { promisify } from 'node:util';

import { startDirect } from './lib/direct.mjs';
import { freshHome, paths, sleep } from './lib/harness.mjs';
import { LOOKS, lookEnv, noBrowserDataDirs, shotsAtSizes } from './lib/looks.mjs';
import { startPhoneSim } from './lib/phonePeer.mjs';
import { clickButton, clickOn, screenShot } from './lib/pointer.mjs';
import { buildVault, homeWithVault } from './lib/vaultFixture.mjs';

const run = promisify(execFile);
const SHEET = '[data-testid="receive-sheet"]';
const IMPORT = '[data-testid="import-sheet"]';
const FIELD = 'input[aria-label="Master password"]';
const LOADED = 'return !!document.querySelector("[data-desktop-list] [role=list]") && !document.querySelector("[data-desktop-list] [aria-label=Loading]");';
const TEXT = {
  mismatch: /^Nothing was received: the numbers didn't match, so this computer stopped the transfer\. Make a new code/,
  noBrowser: "Bryndlemar couldn't open your web browser. Set a default browser in your computer's settings, then try again.",
  kept: (name) => `Unlock Bryndlemar first, then import. Once you unlock, ${name} opens here for import.`,
};

const scratch = mkdtempSync(join(tmpdir(), 'bd-feedback-'));
after(() => rmSync(scratch, { recursive: true, force: true }));

let vault;
before(async () => {
  vault = await buildVault();
});

const alertIn = (page, selector) => page.eval(`return document.querySelector('${selector} [role=alert]')?.textContent ?? null;`);

async function unlock(page) {
  await page.waitFor(`return document.activeElement === document.querySelector('${FIELD}');`, 'the unlock screen', 30000);
  await page.type(vault.password);
  await page.key('Return');
  await page.waitFor(LOADED, 'the vault', 30000);
}

for (const look of LOOKS) {
  test(`"They don't match" says that nothing was received and what to do (${look})`, async (t) => {
    const page = await startDirect(t, { home: freshHome(t), env: lookEnv(look) });
    await page.waitFor('return document.body.innerText.includes("Bryndlemar on this computer");', 'the setup screen', 20000);
    await clickButton(page, 'Receive from your phone');
    await clickButton(page, 'Show the code');
    await page.waitFor(`return (document.querySelector('${SHEET}')?.innerText ?? '').includes('Scan this with your phone');`, 'the code');
    const picture = await screenShot(page, `feedback-code-${look}`);
    const phone = startPhoneSim(t, ['--qr', picture, '--out', join(scratch, `${look}.bryndlemar`), '--seed', '5', '--confirm', 'never']);
    await phone.line(/^number (\d{6})$/, 60000);
    await page.waitFor(`return (document.querySelector('${SHEET}')?.innerText ?? '').includes('Do your phone and this computer both show');`, 'the number');

    await clickButton(page, "They don't match");
    await page.waitFor(`return !!document.querySelector('${SHEET} [role=alert]');`, 'the answer');
    assert.match(await alertIn(page, SHEET), TEXT.mismatch);
    // The phone is told, and the session's end does not cover the answer.
    await phone.line(/^(cancel|closed)$/, 20000);
    await sleep(500);
    assert.match(await alertIn(page, SHEET), TEXT.mismatch);
    const state = await page.eval('return (await window.webkit.messageHandlers.bryndlemar.postMessage({ cmd: "transfer_state", args: "{}" })).ok;');
    assert.equal(state, null, 'the receiver is gone');
    await shotsAtSizes(page, 'feedback-mismatch', look, async () => assert.match(await alertIn(page, SHEET), TEXT.mismatch));

    // What it says to do: a new code.
    await clickButton(page, 'Make a new code');
    await page.waitFor(`return (document.querySelector('${SHEET}')?.innerText ?? '').includes('Scan this with your phone');`, 'a new code');
    await page.key('Escape');
    await page.waitFor(`return !document.querySelector('${SHEET}');`, 'the sheet to close');
  });

  test(`a saved website with no browser to open it says so (${look})`, async (t) => {
    const page = await startDirect(t, { home: homeWithVault(t, vault), env: { ...lookEnv(look), ...noBrowserDataDirs(t) } });
    await unlock(page);
    await page.waitFor('return document.body.innerText.includes("Saved site: example.org");', 'the saved site of the first password');
    await clickButton(page, 'Open saved website');
    await page.waitFor(`return document.body.innerText.includes(${JSON.stringify(TEXT.noBrowser)});`, 'the answer', 20000);
    await shotsAtSizes(page, 'feedback-no-browser', look);
  });

  test(`a backup file handed over while locked opens for import after the unlock; the first step has Cancel (${look})`, async (t) => {
    const home = homeWithVault(t, vault);
    const page = await startDirect(t, { home, env: lookEnv(look) });
    await page.waitFor(`return document.activeElement === document.querySelector('${FIELD}');`, 'the unlock screen', 30000);

    // A second launch with a backup file, as a file manager's "Open with" does.
    const downloads = join(home.home, 'Downloads');
    mkdirSync(downloads, { recursive: true });
    writeFileSync(join(downloads, 'phone.bryndlemar'), Buffer.alloc(2048, 7));
    await run(paths.binary, ['phone.bryndlemar'], { env: page.env, cwd: downloads });
    await page.waitFor('return !!document.querySelector("[role=alertdialog]");', 'the notice');
    assert.equal(await page.eval('return document.querySelector("[role=alertdialog]").innerText.trim().split("\\n")[0];'), TEXT.kept('phone.bryndlemar'));
    await shotsAtSizes(page, 'feedback-kept-file', look);
    await page.key('Return');
    await page.waitFor('return !document.querySelector("[role=alertdialog]");', 'the notice to close');

    // The unlock: the sheet opens on that file, its passphrase field ready.
    await unlock(page);
    await page.waitFor(`return !!document.querySelector('${IMPORT}') && document.activeElement?.getAttribute('aria-label') === 'Backup passphrase';`, 'the import sheet on the file', 20000);
    assert.match(await page.eval(`return document.querySelector('${IMPORT}').innerText;`), /phone\.bryndlemar/);
    await shotsAtSizes(page, 'feedback-import-after-unlock', look);
    await clickButton(page, 'Cancel');
    await page.waitFor(`return !document.querySelector('${IMPORT}');`, 'the sheet to close');

    // File › Import: the choosing step closes with its own Cancel.
    await page.key('alt+f');
    await sleep(400);
    await page.key('i');
    await page.waitFor(`return !!document.querySelector('${IMPORT} [role=button][aria-label="Choose the backup file"]');`, 'the choosing step');
    await shotsAtSizes(page, 'feedback-choose-step', look);
    await clickOn(page, `return [...document.querySelectorAll('${IMPORT} [role=button]')].find((b) => b.getAttribute('aria-label') === 'Cancel');`, 'Cancel');
    await page.waitFor(`return !document.querySelector('${IMPORT}');`, 'the sheet to close');
    assert.ok(await page.eval(LOADED), 'the vault as it was');
  });
}
