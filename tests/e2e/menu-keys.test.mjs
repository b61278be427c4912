// Every menu item answers its own access key: Alt and the menu's letter, then the item's letter,
// pressed as a user does, each reaching the page as its own menu action; the tray's menu the same.
// The update check goes to a loopback feed, and no browser can be found, so none is started.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { before, test } from 'node:test';
import { promisify } from 'node:util';

import { startDirect } from './lib/direct.mjs';
import { sleep, waitForWindow, xwin } from './lib/harness.mjs';
import { LOOKS, lookEnv, noBrowserDataDirs, shotsAtSizes } from './lib/looks.mjs';
import { startFeed } from './lib/updateFeed.mjs';
import { buildVault, homeWithVault } from './lib/vaultFixture.mjs';

const run = promisify(execFile);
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

// A key into the tray's menu, which holds the keyboard while it is open (the window may be hidden).
async function trayKey(page, key) {
  page.send('traymenu');
  await sleep(800);
  await run('xdotool', ['key', key]);
}

async function closeWithEscape(page) {
  await page.key('Escape');
  await page.waitFor('return !document.querySelector("[role=alertdialog], [role=dialog]");', 'the dialog to close');
}

for (const look of LOOKS) {
  test(`each menu item and tray item answers its own access key (${look})`, async (t) => {
    const scratch = mkdtempSync(`${tmpdir()}/bd-e2e-feed-`);
    t.after(() => rmSync(scratch, { recursive: true, force: true }));
    const feed = await startFeed(t, scratch);
    feed.routes({ '/desktop/latest.json': { status: 204 } });
    const page = await startDirect(t, { home: homeWithVault(t, vault), env: { ...lookEnv(look), ...feed.env, ...noBrowserDataDirs(t) } });
    await unlock(page);

    // Help: five items, five letters.
    for (const [key, id, answer] of [
      ['g', 'guides', NO_BROWSER],
      ['u', 'guide-install', NO_BROWSER],
      ['r', 'guide-remove', NO_BROWSER],
      ['w', 'limits', NO_BROWSER],
      ['c', 'updates', "You're up to date."],
    ]) {
      assert.deepEqual(await choose(page, 'h', key), [id], `Help, ${key}`);
      await page.waitFor(dialogShows(answer), `the answer to ${id}`, 20000);
      if (id === 'updates') await shotsAtSizes(page, 'menu-update-answer', look);
      await closeWithEscape(page);
    }
    await page.key('alt+h');
    await sleep(500);
    await shotsAtSizes(page, 'menu-help', look);
    await page.key('Escape', 'Escape');

    // View and Edit.
    assert.deepEqual(await choose(page, 'v', 's'), ['search']);
    await page.waitFor('return document.activeElement?.getAttribute("aria-label") === "Search this vault";', 'the search field');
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

    // The tray's menu: Lock now, Show Bryndlemar, Quit, each on its own letter.
    await unlock(page);
    await page.eval('window.__unlocked = true; return 1;');
    await trayKey(page, 'l');
    await page.waitFor(`return !window.__unlocked && !!document.querySelector('${FIELD}');`, 'the lock from the tray', 30000);
    assert.deepEqual(menuEvents(page).slice(-1), ['desktop-menu "lock"']);
    await page.act('hide');
    assert.equal(await xwin('size'), null, 'the window is hidden');
    await trayKey(page, 's');
    await waitForWindow('Bryndlemar', 10000);
    await trayKey(page, 'q');
    const { code } = await page.app.exit;
    assert.equal(code, 0);
  });
}
