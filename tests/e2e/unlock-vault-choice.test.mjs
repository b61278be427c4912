// With two vaults here, the unlock screen after a lock shows the vault that was open, not the newest,
// so that its password opens it and is not counted as a wrong one; the choice stays the user's.
// Driven by real clicks and keys, without WebDriver, whose session ends with the page at a lock.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { caller, startDirect } from './lib/direct.mjs';
import { freshHome } from './lib/harness.mjs';
import { LOOKS, lookEnv, shotsAtSizes } from './lib/looks.mjs';
import { clickOn } from './lib/pointer.mjs';
import { writeVaults } from './lib/vault.mjs';

const FIELD = 'input[aria-label="Master password"]';
const LOCK_BUTTON = '[role="button"][aria-label="Lock. Shortcut: Control or Command L"]';
const SYNC = { name: 'Sync vault', password: 'sync password' };
const FAMILY = { name: 'Family vault', password: 'family password' };

const heading = (page) => page.eval('return document.querySelector("[role=heading]")?.textContent ?? null;');
const focusedField = `return document.activeElement === document.querySelector('${FIELD}');`;

// The older "Sync vault", then the newer "Family vault"; the page reads the list when it loads.
async function twoVaults(page) {
  await page.waitFor('return !!document.querySelector(\'[data-testid="desktop-screen"]\');', 'the page');
  await writeVaults(caller(page), [SYNC, FAMILY]);
  await page.eval('window.__before = true; setTimeout(() => location.reload(), 50); return 1;');
  await page.waitFor(`return !window.__before && !!document.querySelector('${FIELD}');`, 'the unlock screen');
}

const chooseVault = (page, name) =>
  clickOn(page, `return [...document.querySelectorAll('[role=radio]')].find((r) => r.textContent === ${JSON.stringify(name)});`, name);

for (const look of LOOKS) {
  test(`after a lock the unlock screen shows the vault that was open (${look})`, async (t) => {
    const page = await startDirect(t, { home: freshHome(t), env: lookEnv(look) });
    await twoVaults(page);
    assert.equal(await heading(page), FAMILY.name, 'the newest vault at first');

    // The user picks the older vault and opens it.
    await chooseVault(page, SYNC.name);
    await page.waitFor(`return document.querySelector("[role=heading]")?.textContent === ${JSON.stringify(SYNC.name)};`, 'the chosen vault');
    await clickOn(page, `return document.querySelector('${FIELD}');`, 'the password field');
    await page.waitFor(focusedField, 'the password field');
    await page.type(SYNC.password);
    await page.key('Return');
    await page.waitFor(`return !!document.querySelector('${LOCK_BUTTON}');`, 'the open vault', 30000);
    await page.eval('window.__unlocked = true; return 1;');

    // Ctrl+L: the fresh page's unlock screen is for the vault that was open.
    await page.key('ctrl+l');
    await page.waitFor(`return !window.__unlocked && !!document.querySelector('${FIELD}');`, 'the fresh page', 30000);
    assert.equal(await heading(page), SYNC.name);
    const checked = await page.eval('return document.querySelector("[role=radio][aria-checked=true]")?.textContent;');
    assert.equal(checked, SYNC.name, 'its option is the chosen one');
    await shotsAtSizes(page, 'unlock-after-lock', look, async () => assert.equal(await heading(page), SYNC.name));

    // Its password opens it at once and counts as no wrong one.
    await page.waitFor(focusedField, 'the password field');
    await page.type(SYNC.password);
    await page.key('Return');
    await page.waitFor(`return !!document.querySelector('${LOCK_BUTTON}');`, 'the open vault again', 30000);
    assert.equal(await page.eval('return localStorage.getItem("bryndlemar_lockout_state");'), null);

    // The choice stays the user's.
    await page.eval('window.__unlocked = true; return 1;');
    await page.key('ctrl+l');
    await page.waitFor(`return !window.__unlocked && !!document.querySelector('${FIELD}');`, 'the fresh page', 30000);
    await chooseVault(page, FAMILY.name);
    await page.waitFor(`return document.querySelector("[role=heading]")?.textContent === ${JSON.stringify(FAMILY.name)};`, 'the other vault');
  });
}
