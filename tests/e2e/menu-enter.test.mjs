// e2e: own network
// e2e: long
// A sheet opened from the menu with its access keys takes Enter half a second later, every time:
// File > Import, Receive, Settings and Print, each twenty times, Enter pressing what the sheet
// focused first. In each try the page is at work for a moment when the Alt key reaches it, as on a
// busy computer, and answers about it only once the menu is open: a key the page leaves alone goes
// back to the window, and its going to the open menu instead must not cost the page the user's
// next key.
import assert from 'node:assert/strict';
import { existsSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { before, test } from 'node:test';

import { startDirect } from './lib/direct.mjs';
import { shownMenu, sleep, waitUntil } from './lib/harness.mjs';
import { screenShot } from './lib/pointer.mjs';
import { buildVault, homeWithVault } from './lib/vaultFixture.mjs';

const TRIES = 20;
const BUSY_MS = 150;
const FIELD = 'input[aria-label="Master password"]';
const LOADED = 'return !!document.querySelector("[data-desktop-list] [role=list]") && !document.querySelector("[data-desktop-list] [aria-label=Loading]");';
const COVERS = '[role=dialog], [role=alertdialog]';
const IMPORT = '[data-testid="import-sheet"]';
const RECEIVE = '[data-testid="receive-sheet"]';
const APPEARANCE = 'bryndlemar_desktop_appearance';

let vault;
before(async () => {
  vault = await buildVault();
});

// What each item opens, and what its first focused control does on Enter.
function sheets(printed) {
  return [
    {
      // "Choose the backup file": the file dialog answers with a backup, and the sheet asks for its passphrase.
      name: 'import',
      key: 'i',
      acted: async (page) => page.eval(`return !!document.querySelector('${IMPORT} input[type="password"]');`),
    },
    {
      // "Show the code": the sheet starts the receiver.
      name: 'receive',
      key: 'r',
      acted: async (page) =>
        page.eval(`const sheet = document.querySelector('${RECEIVE}'); return !!sheet && !sheet.querySelector('[role=button][aria-label="Show the code"]');`),
    },
    {
      // The chosen look ("Dark"), which the sheet opens on: choosing it again stores it again.
      name: 'settings',
      key: 's',
      acted: async (page) => page.eval(`return window.__stored.includes('${APPEARANCE}=dark');`),
    },
    {
      // "Print anyway": the item goes to the printer (a file here).
      name: 'print',
      key: 'p',
      before: () => rmSync(printed, { force: true }),
      acted: async () => existsSync(printed) && statSync(printed).size > 0,
    },
  ];
}

// Where the last Enter went in the page, if it got there, and what the page stored since; the
// next Alt keeps the page busy for a moment.
const PROBE = `
  if (!window.__stored) {
    window.__stored = [];
    const store = Storage.prototype.setItem;
    Storage.prototype.setItem = function (key, value) {
      window.__stored.push(key + '=' + value);
      return store.call(this, key, value);
    };
    window.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') window.__enterAt = e.target?.getAttribute?.('aria-label') ?? e.target?.tagName ?? '?';
      if (e.key === 'Alt' && window.__busyOnAlt) {
        window.__busyOnAlt = false;
        const end = performance.now() + ${BUSY_MS};
        while (performance.now() < end);
      }
    }, true);
  }
  window.__stored.length = 0;
  window.__enterAt = null;
  window.__busyOnAlt = true;
  return 1;`;

// Escape until nothing covers the vault.
async function closeAll(page) {
  for (let tries = 0; tries < 3; tries++) {
    if (await page.eval(`return !document.querySelector('${COVERS}');`)) return;
    await page.key('Escape');
    try {
      await page.waitFor(`return !document.querySelector('${COVERS}');`, 'the sheet to close', 3000);
      return;
    } catch {}
  }
  await screenShot(page, 'menu-enter-left-open');
  assert.fail('the sheet stays open');
}

test('Enter half a second after choosing a sheet from the menu by keyboard acts on what the sheet focused', async (t) => {
  const home = homeWithVault(t, vault);
  const printed = join(home.home, 'printed.pdf');
  const backup = join(home.home, 'phone.bryndlemar');
  writeFileSync(backup, 'only picked, never opened');
  home.env.BRYNDLEMAR_TEST_LOCAL_STORAGE = JSON.stringify({ ...JSON.parse(home.env.BRYNDLEMAR_TEST_LOCAL_STORAGE), [APPEARANCE]: 'dark' });
  const page = await startDirect(t, { home, env: { BRYNDLEMAR_TEST_PRINT_FILE: printed, BRYNDLEMAR_TEST_DIALOG_ANSWER: backup } });
  await page.waitFor(`return document.activeElement === document.querySelector('${FIELD}');`, 'the unlock screen', 30000);
  await page.type(vault.password);
  await page.key('Return');
  await page.waitFor(LOADED, 'the vault', 30000);
  await waitUntil(async () => (await page.menuState()).print, { what: 'an item to print', timeoutMs: 15000 });

  const results = [];
  for (const sheet of sheets(printed)) {
    const missed = [];
    for (let n = 0; n < TRIES; n++) {
      sheet.before?.();
      await page.eval(PROBE);
      await page.key('alt+f');
      // The access key once the menu shows, as a user sees it: the page answers the Alt late.
      await waitUntil(shownMenu, { what: 'the File menu', intervalMs: 10 });
      await page.key(sheet.key);
      await sleep(500);
      await page.key('Return');
      try {
        await waitUntil(() => sheet.acted(page), { what: `Enter to act in ${sheet.name}`, timeoutMs: 5000, intervalMs: 50 });
      } catch {
        missed.push(`try ${n + 1}: Enter reached ${await page.eval('return window.__enterAt;')}`);
        if (missed.length === 1) await screenShot(page, `menu-enter-missed-${sheet.name}`);
      }
      await closeAll(page);
    }
    results.push(`${sheet.name}: ${TRIES - missed.length} of ${TRIES} act${missed.length ? ` (${missed.join('; ')})` : ''}`);
    t.diagnostic(results.at(-1));
  }
  assert.deepEqual(results, sheets(printed).map((sheet) => `${sheet.name}: ${TRIES} of ${TRIES} act`));
});
