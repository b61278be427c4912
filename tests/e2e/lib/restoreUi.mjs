// The setup screen, the import sheet and the unlock screen as a user meets them, on the program
// started by startDirect: reading what they show, pressing their buttons and typing with real keys.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { promisify } from 'node:util';

import { waitForPageShown } from './frames.mjs';
import { clickOn } from './pointer.mjs';
import { paths, reachable, waitUntil } from './harness.mjs';

const run = promisify(execFile);
const SHEET = '[data-testid="import-sheet"]';
const json = (value) => JSON.stringify(value);

// The last button or radio with this label that a user could reach.
const lastUsable = (label) =>
  `const b = ${reachable('[role=button],[role=radio]')}.filter((b) => b.getAttribute('aria-label') === ${JSON.stringify(label)}).pop();`;

export function ui(page) {
  const self = {
    page,
    act: (...lines) => page.act(...lines),
    eval: (body, options) => page.eval(body, options),
    until: (body, what, timeoutMs) => page.waitFor(body, what, timeoutMs),
    typeKeys: (text) => page.type(text),
    key: (...keys) => page.key(...keys),
    bodyText: () => page.eval('return document.body.innerText;'),
    heading: () => page.eval('return document.querySelector("[role=heading]")?.textContent ?? null;'),
    sheetShown: () => page.eval(`return !!document.querySelector('${SHEET}');`),
    sheetText: () => page.eval(`return document.querySelector('${SHEET}')?.innerText ?? null;`),
    // Texts of the sheet with the alert role: the error, an info message, the done line, warnings.
    sheetAlerts: () => page.eval(`return ${reachable(`${SHEET} [role=alert]`)}.map((a) => a.textContent);`),
    async sheetMessage() {
      const alerts = await self.sheetAlerts();
      assert.equal(alerts.length, 1, `one message in the sheet: ${json(alerts)}`);
      return alerts[0];
    },

    /** 'missing', 'disabled' or 'enabled'. */
    button: (label) =>
      page.eval(
        `${lastUsable(label)}` +
          `return !b ? 'missing' : b.getAttribute('aria-disabled') === 'true' ? 'disabled' : 'enabled';`,
      ),
    // The press comes after the answer: a press that locks the vault replaces the page. The button
    // is looked up when pressed, as the one then in the window.
    async press(label) {
      assert.equal(await self.button(label), 'enabled', `the button ${label}`);
      await page.eval(`setTimeout(() => { ${lastUsable(label)} b?.click(); }, 20); return true;`);
      await new Promise((r) => setTimeout(r, 150));
    },

    // Types into the field with the given label after giving it focus, the way a click would.
    async typeInto(label, text) {
      await page.eval(`document.querySelector('input[aria-label=${json(label)}]').focus(); return true;`);
      await self.until(`return document.activeElement?.getAttribute('aria-label') === ${json(label)};`, `focus on ${label}`);
      await page.type(text);
    },

    /** All rows of a query of the host's copy, through the page's host call. */
    async all(sql, params = []) {
      const reply = await page.eval(
        `return await window.webkit.messageHandlers.bryndlemar.postMessage({ cmd: 'db_all', args: ${json(json({ sql, params }))} });`,
        { timeoutMs: 60000 },
      );
      if (!reply || !('ok' in reply)) throw new Error(`db_all ${sql}: ${json(reply)}`);
      return reply.ok;
    },

    // Collects the aria-label of every element matching selector while it changes.
    watchText(selector) {
      const started = page.eval(
        'window.__seen = new Set();' +
          `const note = () => document.querySelectorAll(${json(selector)}).forEach((e) => window.__seen.add(e.getAttribute('aria-label') || e.textContent));` +
          'window.__watch = new MutationObserver(note); window.__watch.observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });' +
          'return true;',
      );
      return {
        stop: async () => {
          await started;
          return page.eval('window.__watch?.disconnect(); return [...(window.__seen ?? [])];');
        },
      };
    },

    /** Types the master password on the unlock screen; resolves once the vault shows. */
    async unlock(password) {
      await self.until('return !!document.querySelector(\'input[aria-label="Master password"]\');', 'the password field', 20000);
      // The field takes the focus as the screen opens; where a start left it elsewhere, the user
      // clicks into it.
      const focused = await self.until(`return document.activeElement?.getAttribute('aria-label') === 'Master password';`, 'the focused password field', 5000).then(() => true, () => false);
      if (!focused) await clickOn(page, 'return document.querySelector(\'input[aria-label="Master password"]\');', 'the password field');
      await page.type(password);
      await page.key('Return');
      try {
        await self.until('return !!document.querySelector(\'[aria-label="Kinds of items"]\');', 'the open vault', 30000);
      } catch (error) {
        // Say what the screen showed instead: an alert, a field with the typed text, or nothing yet.
        await self.screenshot('unlock-timed-out').catch(() => {});
        const seen = await page
          .eval(
            "const f = document.querySelector('input[aria-label=\"Master password\"]');" +
              "return JSON.stringify({ focus: document.activeElement?.getAttribute('aria-label') ?? document.activeElement?.tagName, typed: f?.value.length, alerts: [...document.querySelectorAll('[role=alert]')].map((a) => a.textContent), busy: !!document.querySelector('[aria-busy=true]') });",
          )
          .catch((e) => `(no answer: ${e.message})`);
        throw new Error(`${error.message}; the screen: ${seen}`);
      }
    },

    /** Drops a file on the window and waits for the sheet to show it, passphrase empty and no error. */
    async drop(file, name) {
      // The program logs the hand-over it makes of the drop; the control file is free again then.
      const handed = () => page.events().filter((line) => line.startsWith('desktop-import-file ')).length;
      const before = handed();
      page.send(`drop ${file}`);
      await waitUntil(() => handed() > before, { what: `the drop of ${name}`, intervalMs: 10 });
      await self.until(
        `const s = document.querySelector('${SHEET}'); const f = s?.querySelector('input[aria-label="Backup passphrase"]');` +
          `return !!f && f.value === '' && s.innerText.includes(${json(name)}) && !s.querySelector('[role=alert]');`,
        `the sheet with ${name}`,
      );
    },

    // Types the backup passphrase into the sheet, presses Enter and waits until opening is over:
    // the review, a message or an error shows.
    async openWith(passphrase, { shot = null } = {}) {
      await self.until(
        `return document.activeElement?.getAttribute('aria-label') === 'Backup passphrase' && !!document.activeElement.closest('${SHEET}');`,
        'the focused passphrase field',
      );
      if (shot) {
        await page.type(passphrase);
        await self.screenshot(shot);
        await page.key('Return');
      } else {
        // Quickly, for the long tables of files.
        await page.focus();
        await run('xdotool', ['type', '--delay', '4', passphrase]);
        await run('xdotool', ['key', 'Return']);
      }
      await self.until(
        `const s = document.querySelector('${SHEET}');` +
          `return !!s && !s.querySelector('[aria-label="Opening the backup…"]') && (!!s.querySelector('[role=alert]') || !!s.querySelector('[aria-label="Import"]'));`,
        'the backup to open',
        30000,
      );
    },

    /** Presses Import and waits until it has ended: done, or an error. */
    async importNow() {
      await self.press('Import');
      await self.until(
        `const s = document.querySelector('${SHEET}'); return !!s && !s.querySelector('[role=progressbar]') && !!s.querySelector('[role=alert]');`,
        'the import to end',
        60000,
      );
    },

    // The whole screen, as the user sees it, after the page has painted and come out from under
    // the host's cover.
    async screenshot(name) {
      await page.eval('await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))); return 1;');
      await waitForPageShown(page, { timeoutMs: 5000 }).catch(() => {});
      mkdirSync(paths.output, { recursive: true });
      const file = join(paths.output, `${name}.png`);
      await run('import', ['-window', 'root', file]);
      return file;
    },
  };
  return self;
}
