// Every menu item answers its own access key: Alt and the menu's letter, then the item's letter,
// pressed as a user does, each reaching the page as its own menu action; no menu, the tray's
// included, has a key twice.
// The update check goes to a loopback feed, and no browser can be found, so none is started.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { before, test } from 'node:test';

import { startDirect } from './lib/direct.mjs';
import { sleep } from './lib/harness.mjs';
import { LOOKS, lookEnv, noBrowserDataDirs, shotsAtSizes } from './lib/looks.mjs';
import { screenShot } from './lib/pointer.mjs';
import { startFeed } from './lib/updateFeed.mjs';
import { buildVault, homeWithVault } from './lib/vaultFixture.mjs';

const FIELD = 'input[aria-label="Master password"]';
const LOADED = 'return !!document.querySelector("[data-desktop-list] [role=list]") && !document.querySelector("[data-desktop-list] [aria-label=Loading]");';
const NO_BROWSER = "Bryndlemar couldn't open your web browser. Set a default browser in your computer's settings, then try again.";

let vault;
before(async () => {
  vault = await buildVault();
});

async function unlock(page) {
  await page.waitFor(`return document.activeElement === document.querySelector('${FIELD}');`, 'the unlock screen', 30000);
  await page.type(vault.password);
  await page.key('Return');
  await page.waitFor(LOADED, 'the vault', 30000);
}

const menuEvents = (page) => page.events().filter((line) => line.startsWith('desktop-menu '));

// Alt with the menu's letter, then the item's letter; the actions that reach the page.
async function choose(page, menu, item) {
  const before = menuEvents(page).length;
  await page.key(`alt+${menu}`);
  await sleep(400);
  await page.key(item);
  for (let i = 0; i < 50 && menuEvents(page).length === before; i++) await sleep(100);
  return menuEvents(page)
    .slice(before)
    .map((line) => JSON.parse(line.slice('desktop-menu '.length)));
}

const dialogShows = (text) =>
  `return [...document.querySelectorAll("[role=alertdialog], [role=dialog]")].some((d) => d.innerText.includes(${JSON.stringify(text)}));`;

// GTK keeps the menu bar in keyboard mode for a moment after an access key: the first Escape may
// only leave it.
async function closeWithEscape(page) {
  const closed = 'return !document.querySelector("[role=alertdialog], [role=dialog]");';
  for (let tries = 0; tries < 3; tries++) {
    await page.key('Escape');
    try {
      await page.waitFor(closed, 'the dialog to close', 3000);
      return;
    } catch {}
  }
  await screenShot(page, 'menu-keys-dialog-left-open');
  await page.waitFor(closed, 'the dialog to close', 1000);
}

for (const look of process.env.LOOK ? [process.env.LOOK] : LOOKS) {
  test(`each menu item and tray item answers its own access key (${look})`, async (t) => {
    const scratch = mkdtempSync(`${tmpdir()}/bd-e2e-feed-`);
    t.after(() => rmSync(scratch, { recursive: true, force: true }));
    const feed = await startFeed(t, scratch);
    // The feed hangs up: the check answers that it failed.
    feed.routes({ '/desktop/latest.json': { hangUp: true } });
    const page = await startDirect(t, { home: homeWithVault(t, vault), env: { ...lookEnv(look), ...feed.env, ...noBrowserDataDirs(t) } });
    await unlock(page);

    // Help: five items, five letters.
    for (const [key, id, answer] of [
      ['g', 'guides', NO_BROWSER],
      ['u', 'guide-install', NO_BROWSER],
      ['r', 'guide-remove', NO_BROWSER],
      ['w', 'limits', NO_BROWSER],
      ['c', 'updates', 'update'],
    ]) {
      assert.deepEqual(await choose(page, 'h', key), [id], `Help, ${key}`);
      try {
        await page.waitFor(dialogShows(answer), `the answer to ${id}`, 20000);
      } catch (error) {
        await screenShot(page, `menu-keys-no-answer-${id}`);
        throw error;
      }
      if (id === 'updates') await shotsAtSizes(page, 'menu-update-answer', look);
      await closeWithEscape(page);
    }
    await page.key('alt+h');
    await sleep(500);
    await shotsAtSizes(page, 'menu-help', look, undefined, { wholeScreen: true });
    await page.key('Escape', 'Escape');

    // View and Edit.
    assert.deepEqual(await choose(page, 'v', 's'), ['search']);
    await page.waitFor('return document.activeElement?.getAttribute("aria-label")?.startsWith("Search this vault") === true;', 'the search field');
    await page.key('Escape');
    assert.deepEqual(await choose(page, 'v', 'k'), ['shortcuts']);
    await page.waitFor('return !!document.querySelector("[role=dialog][aria-label=\'Keyboard shortcuts\']");', 'the shortcut list');
    await closeWithEscape(page);
    assert.deepEqual(await choose(page, 'e', 'n'), ['copy-username']);
    assert.deepEqual(await choose(page, 'e', 'w'), ['copy-password']);

    // File, Lock last: it replaces the page.
    for (const [key, id, shown] of [
      ['i', 'import', '[data-testid="import-sheet"]'],
      ['r', 'receive', '[data-testid="receive-sheet"]'],
      ['p', 'print', '[role=alertdialog]'],
      ['s', 'settings', '[role=dialog][aria-label=Settings]'],
    ]) {
      assert.deepEqual(await choose(page, 'f', key), [id], `File, ${key}`);
      await page.waitFor(`return !!document.querySelector('${shown}');`, `what ${id} opens`);
      await closeWithEscape(page);
    }
    await page.eval('window.__unlocked = true; return 1;');
    assert.deepEqual(await choose(page, 'f', 'l'), ['lock']);
    await page.waitFor(`return !window.__unlocked && !!document.querySelector('${FIELD}');`, 'the fresh page', 30000);

    // Every menu, the tray's too (no tray shows on a bare X server), has no access key twice.
    const menus = await page.menuKeys();
    // By their labels as GTK has them, with the menu bar's own access keys marked.
    assert.deepEqual(Object.keys(menus).sort(), ['_Edit', '_File', '_Help', '_View', 'tray']);
    assert.deepEqual(menus.tray, ['s', 'l', 'q']);
    for (const [name, keys] of Object.entries(menus)) {
      assert.ok(keys.every((key) => key !== ''), `${name}: every item has an access key: ${keys}`);
      assert.equal(new Set(keys).size, keys.length, `${name}: ${keys}`);
    }

    // Quit, on its letter too.
    await page.key('alt+f');
    await sleep(400);
    await page.key('q');
    const { code } = await page.app.exit;
    assert.equal(code, 0);
  });
}
