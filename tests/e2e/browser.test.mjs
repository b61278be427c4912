// e2e: long
// The vault browser in the real window, on a vault restored from the simulated phone's backup:
// sections, search, keys, copying, the viewer and printing, every shortcut by a real key press.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { before, test } from 'node:test';
import { promisify } from 'node:util';

import { startDirect } from './lib/direct.mjs';
import { paths, programWindow, saveScreenshot, sleep, waitUntil, withSession } from './lib/harness.mjs';
import { buildVault, homeWithVault, PDF_TEXT } from './lib/vaultFixture.mjs';

const run = promisify(execFile);
const ENTER = '\uE007';
const PASSWORD_FIELD = 'input[aria-label="Master password"]';
const SIDEBAR = '[aria-label="Kinds of items"]';
const SEARCH_FIELD = 'input[aria-label="Search this vault. Shortcut: Control or Command F"]';

let vault;
before(async () => {
  vault = await buildVault();
});

// Real key presses into the window, through GTK and its menu accelerators.
async function keys(...names) {
  await run('xdotool', ['windowfocus', '--sync', await programWindow()]);
  for (const name of names) {
    await run('xdotool', ['key', '--clearmodifiers', name]);
    await sleep(120);
  }
}

async function typeKeys(text) {
  await run('xdotool', ['windowfocus', '--sync', await programWindow()]);
  await run('xdotool', ['type', '--delay', '60', text]);
}

async function clipboard() {
  try {
    return (await run('xclip', ['-selection', 'clipboard', '-o'], { timeout: 3000 })).stdout;
  } catch {
    return null;
  }
}

// What the page shows, read the same way in a WebDriver session and in the direct harness.
const READ = {
  sidebar: `return [...document.querySelectorAll('${SIDEBAR} [role=button]')].map((b) => b.getAttribute('aria-label'));`,
  rows: 'return [...document.querySelectorAll("[data-desktop-list] [role=list] [role=button]")].map((b) => b.getAttribute("aria-label"));',
  selected: 'return document.querySelector("[data-desktop-list] [role=button][aria-selected=true]")?.getAttribute("aria-label") ?? null;',
  heading: 'return document.querySelector("[data-desktop-list] [role=heading]")?.textContent ?? null;',
  toast: 'return document.querySelector("[aria-live=polite]")?.textContent ?? null;',
  dialog: 'return [...document.querySelectorAll("[role=dialog],[role=alertdialog]")].map((d) => d.getAttribute("aria-label") || d.textContent.slice(0, 60));',
};

const LOADED = 'return !!document.querySelector("[data-desktop-list] [role=list]") && !document.querySelector("[data-desktop-list] [aria-label=Loading]");';

async function unlock(session) {
  await session.type(await session.waitFor(PASSWORD_FIELD, 20000), vault.password + ENTER);
  await session.waitFor(SIDEBAR, 30000);
  await waitUntil(() => session.execute(LOADED), { timeoutMs: 20000, what: 'the vault to load' });
}

async function chooseSection(session, title) {
  await session.clickOn(`${SIDEBAR} [aria-label^="${title},"]`);
}

// Clicks a row and waits for the details pane to show its item: the pane follows the list a frame
// later, and until then its buttons are still the previous item's.
async function chooseRow(session, title) {
  await session.clickOn(`[data-desktop-list] [role=list] [aria-label^="${title}"]`);
  await waitUntil(
    () =>
      session.execute(
        `return [...document.querySelectorAll('[role=heading]')].some((h) => !h.closest('[data-desktop-list]') && h.textContent.startsWith(${JSON.stringify(title)}));`,
      ),
    { what: `the details of ${title}` },
  );
}

const titleOf = (label) => label.split(', ')[0];
const collator = new Intl.Collator(undefined, { sensitivity: 'base' });
const sorted = (titles) => [...titles].sort(collator.compare);

test('each section lists its items, search narrows them as the user types, and arrow keys move the selection', async (t) => {
  const home = homeWithVault(t, vault);
  await withSession(
    t,
    async (session) => {
      await unlock(session);
      const { expected } = vault;
      const recordTitles = {
        seed_phrase: 'Crypto recovery phrases',
        professional_contact: 'Professional contacts',
        subscription: 'Subscriptions and bills',
        final_wishes: 'Final wishes',
        pet_care: 'Pet care',
        asset_location: 'Where things are',
      };
      assert.deepEqual(await session.execute(READ.sidebar), [
        'Passwords, 3',
        'Documents, 7',
        'Notes, 2',
        'Messages, 3',
        'Emergency card, 1',
        ...Object.values(recordTitles).map((title) => `${title}, 1`),
      ]);
      assert.equal(await session.execute(READ.heading), 'PASSWORDS \u00b7 3');
      assert.deepEqual(await session.execute(READ.rows), ['Bank, ann@example.org', 'Mail, ann', 'Pension, 88-1']);
      await saveScreenshot(session, 'browser-passwords');

      const sections = {
        Documents: [...expected.documents.map((d) => d.label), 'Photo', 'Will'],
        Notes: expected.notes.map((n) => n.title),
        Messages: [...expected.messages.map((m) => m.label), 'Voice note'],
        'Emergency card': [expected.emergencyCard.fullName],
        ...Object.fromEntries(
          Object.entries(recordTitles).map(([kind, title]) => [title, expected.records.filter((r) => r.kind === kind).map((r) => r.label)]),
        ),
      };
      for (const [title, titles] of Object.entries(sections)) {
        await chooseSection(session, title);
        assert.deepEqual((await session.execute(READ.rows)).map(titleOf), sorted(titles), title);
      }
      await chooseSection(session, 'Crypto recovery phrases');
      // The details follow the list a moment later.
      await waitUntil(
        async () => /Recovery phrases open only on your phone, one word at a time\./.test(await session.execute('return document.body.innerText')),
        { what: 'the recovery phrase pane' },
      );
      await chooseSection(session, 'Documents');
      await saveScreenshot(session, 'browser-documents');

      // Search from the keyboard: Ctrl+F, then the query a key at a time.
      await keys('ctrl+f');
      assert.equal(await session.execute('return document.activeElement?.getAttribute("aria-label")'), 'Search this vault. Shortcut: Control or Command F');
      const counts = [];
      for (const letter of 'sam') {
        await typeKeys(letter);
        const heading = await waitUntil(async () => {
          const text = await session.execute(READ.heading);
          return text?.startsWith('SEARCH RESULTS') ? text : null;
        }, { what: 'the search results' });
        counts.push(Number(heading.split(' \u00b7 ')[1]));
      }
      // On a busy machine the list may follow the field a frame or more behind: the last letter's
      // list is waited for, and its count read from it.
      const found = ['Message audio', 'Message video', 'Voice note'];
      await waitUntil(async () => JSON.stringify((await session.execute(READ.rows)).map(titleOf)) === JSON.stringify(found), {
        what: `the rows ${found.join(', ')}`,
      });
      counts[2] = Number((await session.execute(READ.heading)).split(' \u00b7 ')[1]);
      assert.ok(counts[0] >= counts[1] && counts[1] >= counts[2], `the list narrows: ${counts}`);
      assert.ok(counts[0] > counts[2], `the list narrows: ${counts}`);
      await saveScreenshot(session, 'browser-search');

      // A secret is never searched.
      await keys('ctrl+a', 'BackSpace');
      await typeKeys('hunter2');
      await waitUntil(async () => (await session.execute('return document.body.innerText')).includes('No matches for hunter2.'), {
        what: 'no match for a password',
      });

      // Escape empties the query; the section shows again.
      await keys('Escape');
      await waitUntil(async () => (await session.execute(READ.heading)) === 'DOCUMENTS \u00b7 7', { what: 'the section back' });

      await chooseSection(session, 'Passwords');
      assert.equal(await session.execute(READ.selected), 'Bank, ann@example.org');
      // The arrows go to the list that has the focus: the item list, once a row is clicked.
      await chooseRow(session, 'Bank');
      await keys('Down');
      assert.equal(await session.execute(READ.selected), 'Mail, ann');
      await keys('Down', 'Down');
      assert.equal(await session.execute(READ.selected), 'Pension, 88-1', 'the last item stays selected');
      await keys('shift+Up');
      assert.equal(await session.execute(READ.selected), 'Mail, ann');
      await keys('ctrl+Up', 'alt+Up');
      assert.equal(await session.execute(READ.selected), 'Mail, ann', 'Ctrl and Alt arrows do not move');
      await keys('Up', 'Up');
      assert.equal(await session.execute(READ.selected), 'Bank, ann@example.org', 'the first item stays selected');
    },
    { home },
  );
});

test('documents and messages open in the viewer: a PDF with searchable text, a picture and a recording', async (t) => {
  const home = homeWithVault(t, vault);
  await withSession(
    t,
    async (session) => {
      await unlock(session);
      await chooseSection(session, 'Documents');
      await chooseRow(session, 'Will');
      // Enter on a focused list row opens it.
      await keys('Return');
      await session.waitFor('[role=dialog][aria-label="will.pdf"] canvas', 20000);
      const pages = await waitUntil(async () => {
        const names = await session.execute('return [...document.querySelectorAll("[role=dialog] canvas")].map((c) => c.getAttribute("aria-label"));');
        return names.length === 2 ? names : null;
      }, { timeoutMs: 20000, what: 'both pages' });
      assert.deepEqual(pages, ['Will, Page 1 of 2', 'Will, Page 2 of 2']);
      // The first page has text drawn on it: dark pixels on white.
      const dark = await waitUntil(() =>
        session.execute(`
          const canvas = document.querySelector('[role=dialog] canvas');
          const { data } = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height);
          let dark = 0;
          for (let i = 0; i < data.length; i += 4) if (data[i] < 100 && data[i + 3] > 0) dark++;
          return dark;`), { timeoutMs: 10000, what: 'the text on the first page' });
      assert.ok(dark > 200, `dark pixels on page 1: ${dark}`);
      await saveScreenshot(session, 'viewer-pdf');

      // The same pdf.js the viewer loaded reads the page's text (the stream polyfill at work).
      const text = await session.executeAsync(
        `const [base64, done] = arguments;
         const data = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
         const task = window.__bryndlemarPdfjs.getDocument({ data });
         task.promise
           .then(async (pdf) => { const parts = []; for (let n = 1; n <= pdf.numPages; n++) { const content = await (await pdf.getPage(n)).getTextContent(); parts.push(content.items.map((i) => i.str).join('')); } await task.destroy(); return parts; })
           .then(done, (e) => done({ error: String(e) }));`,
        vault.files.pdf.toString('base64'),
      );
      assert.deepEqual(text, PDF_TEXT);

      const width = () => session.execute('return document.querySelector("[role=dialog] canvas").style.width;');
      const before = await width();
      await session.clickOn('[role=dialog] [aria-label="Zoom in"]');
      await waitUntil(async () => (await width()) !== before, { what: 'a redraw at 125%' });
      assert.match(await session.execute('return document.querySelector("[role=dialog]").innerText'), /125%/);
      await keys('Escape');
      await waitUntil(async () => (await session.execute(READ.dialog)).length === 0, { what: 'the viewer to close' });

      // A picture, from the details pane's Open button.
      await chooseRow(session, 'Photo');
      await session.clickOn('[role=button][aria-label="Open"]');
      const size = await waitUntil(() =>
        session.execute('const img = document.querySelector("[role=dialog][aria-label=\\"photo.png\\"] img"); return img && img.complete && img.naturalWidth ? [img.naturalWidth, img.naturalHeight, img.src.slice(0, 5)] : null;'),
        { timeoutMs: 10000, what: 'the picture' });
      assert.deepEqual(size, [200, 120, 'blob:']);
      // The web view's own menu, which would offer to save the picture, does not open in the viewer.
      assert.equal(
        await session.execute('const e = new MouseEvent("contextmenu", { bubbles: true, cancelable: true }); document.querySelector("[role=dialog] img").dispatchEvent(e); return e.defaultPrevented;'),
        true,
      );
      await saveScreenshot(session, 'viewer-image');
      await session.clickOn('[role=dialog] [aria-label="Close"]');

      // A recording.
      await chooseSection(session, 'Messages');
      await chooseRow(session, 'Voice note');
      await keys('Return');
      const audio = await waitUntil(() =>
        session.execute('const a = document.querySelector("[role=dialog] audio"); return a && a.readyState >= 1 ? { duration: a.duration, src: a.src.slice(0, 5), error: a.error && a.error.code } : null;'),
        { timeoutMs: 15000, what: 'the recording to load' });
      assert.equal(audio.src, 'blob:');
      assert.equal(audio.error, null);
      assert.ok(Math.abs(audio.duration - 1) < 0.1, `duration ${audio.duration}`);
      await saveScreenshot(session, 'viewer-audio');
      await keys('Escape');
      await waitUntil(async () => (await session.execute(READ.dialog)).length === 0, { what: 'the viewer to close' });
    },
    { home },
  );
});

// The text of a PDF file, read with the pdf.js the project installs (which expects a newer Node).
async function pdfText(file) {
  Promise.withResolvers ??= function withResolvers() {
    let resolve;
    let reject;
    const promise = new Promise((yes, no) => {
      resolve = yes;
      reject = no;
    });
    return { promise, resolve, reject };
  };
  const pdfjs = await import(join(paths.root, 'web/node_modules/pdfjs-dist/legacy/build/pdf.mjs'));
  const task = pdfjs.getDocument({ data: new Uint8Array(readFileSync(file)), useSystemFonts: false });
  const pdf = await task.promise;
  const parts = [];
  for (let n = 1; n <= pdf.numPages; n++) {
    const content = await (await pdf.getPage(n)).getTextContent();
    parts.push(content.items.map((item) => item.str).join(' '));
  }
  await task.destroy();
  return parts.join('\n');
}

test('printing asks first, then the print operation gets only the item', async (t) => {
  const home = homeWithVault(t, vault);
  const printed = join(home.home, 'printed.pdf');
  home.env.BRYNDLEMAR_TEST_PRINT_FILE = printed;
  await withSession(
    t,
    async (session) => {
      await unlock(session);
      await keys('ctrl+p');
      const dialog = await session.waitFor('[role=alertdialog]');
      assert.match(await session.text(dialog), /Printing makes a paper copy anyone can read\. Print anyway\?/);
      await saveScreenshot(session, 'print-confirm');
      await session.clickOn('[role=alertdialog] [aria-label="Print anyway"]');
      await waitUntil(() => existsSync(printed) && statSync(printed).size > 0, { timeoutMs: 20000, what: 'the printed file' });
      await sleep(1000);
      const text = await pdfText(printed);
      assert.match(text, /Bank/);
      assert.match(text, /Passwords/);
      assert.match(text, /p@ss wörd 1/);
      assert.match(text, /bank\.example\.org/);
      assert.match(text, /Printed from Bryndlemar on .+ Keep this paper somewhere safe/);
      assert.doesNotMatch(text, /Kinds of items|Search this vault|Ann Example|Mail/, 'nothing but the item goes on paper');
      // A picture of the paper, drawn by the page's own pdf.js.
      const png = await session.executeAsync(
        `const [base64, done] = arguments;
         (async () => {
           if (!window.__bryndlemarPdfjs) await import('/pdfjs/load.mjs');
           const task = window.__bryndlemarPdfjs.getDocument({ data: Uint8Array.from(atob(base64), (c) => c.charCodeAt(0)) });
           const page = await (await task.promise).getPage(1);
           const viewport = page.getViewport({ scale: 1 });
           const canvas = document.createElement('canvas');
           canvas.width = viewport.width;
           canvas.height = viewport.height;
           const context = canvas.getContext('2d');
           context.fillStyle = '#fff';
           context.fillRect(0, 0, canvas.width, canvas.height);
           await page.render({ canvas: null, canvasContext: context, viewport }).promise;
           await task.destroy();
           return canvas.toDataURL('image/png').split(',')[1];
         })().then(done, (e) => done({ error: String(e) }));`,
        readFileSync(printed).toString('base64'),
      );
      assert.equal(typeof png, 'string', JSON.stringify(png));
      mkdirSync(paths.output, { recursive: true });
      writeFileSync(join(paths.output, 'printed-page.png'), Buffer.from(png, 'base64'));
    },
    { home },
  );
});

test('every page shortcut does its one thing from a real key press', async (t) => {
  const home = homeWithVault(t, vault);
  await withSession(
    t,
    async (session) => {
      await unlock(session);
      const active = () => session.execute('return document.activeElement?.getAttribute("aria-label") ?? null;');
      const dialogs = () => session.execute(READ.dialog);

      // Search: Ctrl+F focuses the field (through the menu's accelerator).
      await keys('ctrl+f');
      assert.equal(await active(), 'Search this vault. Shortcut: Control or Command F');

      // Copy user name and password, from a focused list row.
      await chooseRow(session, 'Bank');
      await keys('ctrl+c');
      await waitUntil(async () => (await clipboard()) === 'ann@example.org', { what: 'the user name on the clipboard' });
      assert.equal(await session.execute(READ.toast), 'Copied. Clears in 30s.');
      await saveScreenshot(session, 'copied-toast');
      await keys('ctrl+shift+c');
      await waitUntil(async () => (await clipboard()) === 'p@ss wörd 1', { what: 'the password on the clipboard' });
      // With text selected, Ctrl+C is the ordinary copy of the selection.
      await session.execute(`
        const value = [...document.querySelectorAll('div')].find((d) => d.textContent === 'Branch 12' && !d.children.length);
        const range = document.createRange();
        range.selectNodeContents(value);
        getSelection().removeAllRanges();
        getSelection().addRange(range);`);
      await keys('ctrl+c');
      await waitUntil(async () => (await clipboard()) === 'Branch 12', { what: 'the selection on the clipboard' });
      await session.execute('getSelection().removeAllRanges();');

      // The shortcut list: Ctrl+/ shows and hides it, Ctrl+? shows it, Escape closes it.
      await keys('ctrl+slash');
      await waitUntil(async () => (await dialogs()).includes('Keyboard shortcuts'), { what: 'the shortcut list' });
      assert.match(await session.execute('return document.querySelector("[role=dialog]").innerText'), /Copy password\s*Ctrl\s*Shift\s*C/);
      await saveScreenshot(session, 'shortcut-list');
      await keys('ctrl+slash');
      await waitUntil(async () => (await dialogs()).length === 0, { what: 'the shortcut list to hide' });
      await keys('ctrl+question');
      await waitUntil(async () => (await dialogs()).includes('Keyboard shortcuts'), { what: 'the shortcut list again' });
      await keys('Escape');
      await waitUntil(async () => (await dialogs()).length === 0, { what: 'Escape to close the list' });

      // Print asks first; Escape answers the question, nothing else.
      await keys('ctrl+p');
      await waitUntil(async () => (await dialogs()).some((d) => d.startsWith('Printing makes a paper copy')), { what: 'the print question' });
      await keys('Escape');
      await waitUntil(async () => (await dialogs()).length === 0, { what: 'the print question to close' });

      // Next and previous item.
      await keys('Down');
      assert.equal(await session.execute(READ.selected), 'Mail, ann');
      await keys('Up');
      assert.equal(await session.execute(READ.selected), 'Bank, ann@example.org');

      // Open from the search field with Enter; Escape closes the viewer, then empties the query.
      await keys('ctrl+f');
      await typeKeys('photo');
      await waitUntil(async () => (await session.execute(READ.selected)) === 'Photo, photo.png', { what: 'the photo found' });
      await keys('Return');
      await session.waitFor('[role=dialog][aria-label="photo.png"]');
      await keys('Escape');
      await waitUntil(async () => (await dialogs()).length === 0, { what: 'the viewer to close' });
      assert.equal(await session.execute(`return document.querySelector('${SEARCH_FIELD}').value`), 'photo');
      await keys('Escape');
      await waitUntil(() => session.execute(`return document.querySelector('${SEARCH_FIELD}').value === ''`), { what: 'the query emptied' });

      // Settings: the desktop screen opens its settings over the browser, which then takes no keys.
      const inert = () => session.execute('return document.querySelector("[data-testid=desktop-screen] > div").hasAttribute("inert")');
      await keys('ctrl+comma');
      await waitUntil(async () => (await dialogs()).includes('Settings'), { what: 'the settings sheet' });
      assert.equal(await inert(), true, 'the settings cover the browser');
      const sheet = await session.execute('return document.querySelector("[role=dialog][aria-label=Settings]").innerText');
      assert.match(sheet, /^\S.* \u00b7 restored \S.*\d{4}$/m);
      assert.match(sheet, /^Bryndlemar for desktop \d+\.\d+\.\d+/m);
      assert.deepEqual(
        await session.execute('return [...document.querySelectorAll("[role=radio][aria-checked=true]")].map((r) => r.getAttribute("aria-label"))'),
        ['Match system', '5 minutes', "Don't check"],
      );
      await saveScreenshot(session, 'settings-sheet');
      const before = await session.execute(READ.selected);
      await keys('Down');
      assert.equal(await session.execute(READ.selected), before, 'a covered browser takes no keys');
      await keys('Escape');
      await waitUntil(async () => (await dialogs()).length === 0, { what: 'Escape to close the settings' });
      assert.equal(await inert(), false);
      await keys('Down');
      assert.notEqual(await session.execute(READ.selected), before, 'the browser takes keys again');
    },
    { home },
  );
});

// A picture of the whole screen, for tests that run without WebDriver.
async function screenshotRoot(name) {
  mkdirSync(paths.output, { recursive: true });
  await run('import', ['-window', 'root', join(paths.output, `${name}.png`)]);
}

test('a copied password leaves the clipboard 30 seconds later and at a lock; Ctrl+L locks', async (t) => {
  const home = homeWithVault(t, vault);
  const page = await startDirect(t, { home });
  await page.waitFor('return document.activeElement?.getAttribute("aria-label") === "Master password";', 'the unlock screen', 20000);
  await page.type(vault.password);
  await page.key('Return');
  await page.waitFor(LOADED, 'the vault', 30000);

  await page.key('ctrl+shift+c');
  const copiedAt = Date.now();
  await waitUntil(async () => (await clipboard()) === 'p@ss wörd 1', { what: 'the password on the clipboard' });
  await screenshotRoot('copied-before-clearing');
  await sleep(Math.max(0, copiedAt + 25_000 - Date.now()));
  assert.equal(await clipboard(), 'p@ss wörd 1', 'still there after 25 seconds');
  await waitUntil(async () => (await clipboard()) === null, { timeoutMs: 10_000, what: 'the clipboard to be cleared' });
  const clearedAfter = Date.now() - copiedAt;
  assert.ok(clearedAfter >= 29_000 && clearedAfter < 35_000, `cleared after ${clearedAfter} ms`);

  await page.key('ctrl+c');
  await waitUntil(async () => (await clipboard()) === 'ann@example.org', { what: 'the user name on the clipboard' });
  await page.key('ctrl+l');
  await page.waitFor(
    'return !!document.querySelector(\'input[aria-label="Master password"]\') && !document.querySelector(\'[aria-label="Kinds of items"]\');',
    'the unlock screen after the lock',
    20000,
  );
  assert.equal(await clipboard(), null, 'a lock clears what was copied');
  const text = await page.eval('return document.body.innerText;');
  assert.doesNotMatch(text, /locked because/, 'a lock the user asked for gives no reason');
  await screenshotRoot('locked-by-ctrl-l');
});
