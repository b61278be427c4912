// The desktop as its users meet it, by real key presses and clicks into the window: menus with
// access keys that grey out what cannot act, dialogs that take and give back the focus, lists that
// follow the keyboard, the viewer scrolling from the keyboard, a window that fits 800 x 600, and
// the window's own parts following the dark choice, with readable error text and focus rings.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { existsSync, mkdirSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { before, test } from 'node:test';
import { promisify } from 'node:util';

import { startDirect } from './lib/direct.mjs';
import { freshHome, paths, programWindow, sleep, waitUntil, xwin } from './lib/harness.mjs';
import { buildVault, homeWithVault } from './lib/vaultFixture.mjs';

const run = promisify(execFile);

let vault;
before(async () => {
  vault = await buildVault();
});

async function rootShot(name) {
  mkdirSync(paths.output, { recursive: true });
  await run('import', ['-window', 'root', join(paths.output, `ux-${name}.png`)]);
}

async function xprop(page, ...names) {
  const { stdout } = await run('xprop', ['-id', await programWindow(page.app), ...names]);
  return stdout;
}

// Keys one at a time, each given a moment to land, as a person types them.
async function keys(page, ...names) {
  for (const name of names) {
    await page.key(name);
    await sleep(150);
  }
}

const FOCUSED = 'return document.activeElement?.getAttribute("aria-label") ?? document.activeElement?.tagName ?? null;';
const LOADED = 'return !!document.querySelector("[data-desktop-list] [role=list]") && !document.querySelector("[data-desktop-list] [aria-label=Loading]");';
const PASSWORD = 'input[aria-label="Master password"]';

async function focused(page) {
  return page.eval(FOCUSED);
}

async function unlock(page) {
  await page.waitFor(`return document.activeElement?.matches('${PASSWORD}');`, 'the unlock screen', 20000);
  await page.type(vault.password);
  await page.key('Return');
  await page.waitFor(LOADED, 'the vault', 30000);
}

// WCAG's contrast of two CSS colours "rgb(r, g, b)" (an alpha channel is laid over the second).
function contrast(foreground, background) {
  const parse = (css) => css.match(/[\d.]+/g).map(Number);
  const [br, bg, bb] = parse(background);
  const [fr, fg, fb, fa = 1] = parse(foreground);
  const mix = [fr * fa + br * (1 - fa), fg * fa + bg * (1 - fa), fb * fa + bb * (1 - fa)];
  const lum = ([r, g, b]) =>
    [r, g, b]
      .map((v) => v / 255)
      .map((c) => (c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4))
      .reduce((sum, c, i) => sum + c * [0.2126, 0.7152, 0.0722][i], 0);
  const [hi, lo] = [lum(mix), lum([br, bg, bb])].sort((a, b) => b - a);
  return (hi + 0.05) / (lo + 0.05);
}

// The colour behind an element: its own background and those above it, laid over one another
// down to the first opaque one, as "rgb(r, g, b)".
const BACKGROUND_OF = `
  const backgroundOf = (element) => {
    const layers = [];
    for (let e = element; e; e = e.parentElement) {
      const [r, g, b, a = 1] = (getComputedStyle(e).backgroundColor.match(/[\\d.]+/g) ?? []).map(Number);
      if (r === undefined || a === 0) continue;
      layers.push([r, g, b, a]);
      if (a === 1) break;
    }
    let colour = [255, 255, 255];
    for (const [r, g, b, a] of layers.reverse()) colour = [r * a + colour[0] * (1 - a), g * a + colour[1] * (1 - a), b * a + colour[2] * (1 - a)];
    return 'rgb(' + colour.map(Math.round).join(', ') + ')';
  };`;

test('menus: access keys, greyed-out items that cannot act, Import on the setup screen, a titled file chooser, the app id and its icons', async (t) => {
  const page = await startDirect(t, { home: freshHome(t) });
  await page.waitFor('return document.body.innerText.includes("Bryndlemar on this computer");', 'the setup screen', 20000);

  const state = await page.menuState();
  assert.deepEqual(
    { import: state.import, settings: state.settings, receive: state.receive, updates: state.updates, lock: state.lock, print: state.print, copy: state['copy-password'] },
    { import: true, settings: true, receive: true, updates: true, lock: false, print: false, copy: false },
  );

  // Alt+F opens File; the greyed-out Print ignores its access key and covers nothing.
  await page.key('alt+f');
  await sleep(500);
  await rootShot('file-menu-setup');
  await keys(page, 'p');
  await sleep(300);
  await keys(page, 'Escape', 'Escape');
  assert.deepEqual(page.events().filter((e) => e.startsWith('desktop-menu')), [], 'no menu event from a greyed-out item');
  assert.equal(await page.eval('return document.querySelectorAll("[inert]").length;'), 0, 'nothing made inert');

  // Alt+F, then I: Import does what the setup screen's restore button does, in a titled chooser.
  await page.key('alt+f');
  await sleep(400);
  await keys(page, 'i');
  const chooser = await waitUntil(() => xwin('size', 'Choose the backup file'), { what: 'the file chooser' });
  assert.ok(chooser, 'the file chooser carries its title');
  await rootShot('file-chooser');
  await xwin('close', 'Choose the backup file');
  await waitUntil(async () => (await xwin('size', 'Choose the backup file')) === null, { what: 'the chooser to close' });
  assert.match(await page.eval('return document.body.innerText;'), /Restore from your phone backup/, 'the setup screen as it was');

  // The window class and the icon name are the application id, with the icon at every usual size.
  assert.match(await xprop(page, 'WM_CLASS'), /WM_CLASS\(STRING\) = "app\.bryndlemar", "app\.bryndlemar"/);
  const sizes = (await xwin('icons')).split('\n');
  for (const size of [16, 24, 32, 48, 64, 128, 256]) assert.ok(sizes.includes(`${size}x${size}`), `icon ${size}: ${sizes}`);
  assert.match(await xprop(page, 'WM_NORMAL_HINTS'), /minimum size: 720 by 500/);
});

test('dialogs take and give back the focus; lists, settings choices and the viewer follow the keyboard', async (t) => {
  const home = homeWithVault(t, vault);
  const printed = join(home.home, 'printed.pdf');
  const page = await startDirect(t, { home, env: { BRYNDLEMAR_TEST_PRINT_FILE: printed } });
  await page.waitFor(`return document.activeElement?.matches('${PASSWORD}');`, 'the unlock screen', 20000);

  // File > Import while locked: the notice takes the focus, Tab stays on its one button, Enter
  // closes it, and the password typed afterwards arrives whole.
  await page.key('alt+f');
  await sleep(400);
  await keys(page, 'i');
  await page.waitFor('return !!document.querySelector("[role=alertdialog]");', 'the notice');
  assert.equal(await focused(page), 'Close');
  await rootShot('notice-focus');
  await keys(page, 'Tab');
  assert.equal(await focused(page), 'Close', 'Tab stays in the notice; the backdrop is no stop');
  await keys(page, 'Return');
  await page.waitFor('return !document.querySelector("[role=alertdialog]");', 'the notice to close');
  assert.equal(await focused(page), 'Master password', 'the focus is back in the field');
  await page.type(vault.password);
  await page.key('Return');
  await page.waitFor(LOADED, 'the vault', 30000);

  // The sync bar above the vault comes first, its two actions in the order shown. The sidebar is
  // one stop of the Tab key, at its highlighted section; the arrows move both.
  await keys(page, 'Tab');
  assert.equal(await focused(page), 'Sync from a folder…');
  await keys(page, 'Tab');
  assert.equal(await focused(page), 'Sync with your phone…');
  await keys(page, 'Tab');
  assert.equal(await focused(page), 'Passwords, 3');
  await keys(page, 'Down');
  assert.equal(await focused(page), 'Documents, 7');
  assert.equal(await page.eval('return document.querySelector("[data-desktop-sidebar] [aria-selected=true]")?.getAttribute("aria-label");'), 'Documents, 7');
  await keys(page, 'Tab');
  assert.equal(await focused(page), 'Lock. Shortcut: Control or Command L', 'one stop for the whole section list');
  await keys(page, 'shift+Tab', 'Up');
  assert.equal(await focused(page), 'Passwords, 3');

  // The item list is one stop too; the arrows move the focus with the selection, so one row is lit.
  await keys(page, 'Tab', 'Tab', 'Tab', 'Tab');
  const rowState = 'return [document.activeElement?.getAttribute("aria-label"), [...document.querySelectorAll("[data-desktop-list] [role=list] [aria-selected=true]")].map((r) => r.getAttribute("aria-label"))];';
  assert.deepEqual(await page.eval(rowState), ['Bank, ann@example.org', ['Bank, ann@example.org']]);
  await keys(page, 'Down');
  assert.deepEqual(await page.eval(rowState), ['Mail, ann', ['Mail, ann']]);
  const ring = await page.eval(`${BACKGROUND_OF} const row = document.activeElement; const s = getComputedStyle(row); return [s.outlineStyle, s.outlineColor, backgroundOf(row)];`);
  assert.equal(ring[0], 'solid', 'the keyboard shows its ring');
  assert.ok(contrast(ring[1], ring[2]) >= 3, `ring contrast ${contrast(ring[1], ring[2])}`);
  await rootShot('list-keyboard-light');
  assert.equal((await page.menuState()).print, true, 'Print can act on the selected password');

  // A click focuses without a ring.
  const box = await page.eval('const r = document.querySelector("[data-desktop-list] [role=list] [aria-label^=Pension]").getBoundingClientRect(); return [r.x + 20, r.y + r.height / 2];');
  const { stdout: geometry } = await run('xdotool', ['getwindowgeometry', await programWindow(page.app)]);
  const [, wx, wy] = /Position: (\d+),(\d+)/.exec(geometry).map(Number);
  const menuBar = await page.eval('return window.outerHeight - window.innerHeight;');
  await run('xdotool', ['mousemove', '--sync', String(wx + box[0]), String(wy + menuBar + box[1]), 'click', '1']);
  await page.waitFor('return document.activeElement?.getAttribute("aria-label") === "Pension, 88-1";', 'the clicked row');
  assert.equal(await page.eval('return getComputedStyle(document.activeElement).outlineStyle;'), 'none', 'no ring after a click');

  // The print question: the focus on "Print anyway", Tab between its two buttons only, Escape
  // gives the focus back to the row; Enter prints.
  await keys(page, 'ctrl+p');
  await page.waitFor('return !!document.querySelector("[role=alertdialog]");', 'the print question');
  assert.equal(await focused(page), 'Print anyway');
  await keys(page, 'Tab');
  assert.equal(await focused(page), 'Cancel');
  await keys(page, 'Tab');
  assert.equal(await focused(page), 'Print anyway', 'Tab goes round inside the question');
  await rootShot('print-question');
  await keys(page, 'Escape');
  await page.waitFor('return !document.querySelector("[role=alertdialog]");', 'the question to close');
  assert.equal(await focused(page), 'Pension, 88-1');
  await keys(page, 'ctrl+p');
  await page.waitFor('return document.activeElement?.getAttribute("aria-label") === "Print anyway";', 'the print question again');
  await keys(page, 'Return');
  await waitUntil(() => existsSync(printed) && statSync(printed).size > 0, { timeoutMs: 20000, what: 'Enter to print' });

  // The shortcut list opens with the focus on Done, which Enter presses.
  await page.waitFor('return !document.querySelector("[role=alertdialog]");', 'the question gone');
  await keys(page, 'ctrl+slash');
  await page.waitFor('return !!document.querySelector("[role=dialog][aria-label=\'Keyboard shortcuts\']");', 'the shortcut list');
  assert.equal(await focused(page), 'Done');
  await keys(page, 'Return');
  await page.waitFor('return !document.querySelector("[role=dialog]");', 'the list to close');
  assert.equal(await focused(page), 'Pension, 88-1');

  // The viewer takes the focus on its scroll area, which the keys scroll; Escape closes it and the
  // focus goes back to the list.
  await keys(page, 'shift+Tab', 'shift+Tab', 'shift+Tab', 'shift+Tab', 'Down');
  assert.equal(await focused(page), 'Documents, 7');
  await keys(page, 'Tab', 'Tab', 'Tab', 'Tab');
  const pdfRow = await page.eval('return [...document.querySelectorAll("[data-desktop-list] [role=list] [role=button]")].map((r) => r.getAttribute("aria-label")).find((l) => l.startsWith("Will"));');
  while ((await focused(page)) !== pdfRow) await keys(page, 'Down');
  await keys(page, 'Return');
  await page.waitFor('return document.querySelectorAll("[role=dialog] canvas").length === 2;', 'the PDF in the viewer', 30000);
  const scroller = 'const s = document.activeElement; return [s.getAttribute("aria-label"), s.scrollTop, s.scrollHeight - s.clientHeight];';
  const [label, top, room] = await page.eval(scroller);
  assert.equal(label, 'will.pdf');
  assert.equal(top, 0);
  assert.ok(room > 200, `the pages need scrolling (${room})`);
  // A key scrolls smoothly, and a loaded machine delivers it late: the place once it has settled.
  const scrolledBy = async (...names) => {
    const before = (await page.eval(scroller))[1];
    await keys(page, ...names);
    let last = before;
    let steady = 0;
    const started = Date.now();
    while (Date.now() - started < 5000 && steady < 3) {
      await sleep(150);
      const now = (await page.eval(scroller))[1];
      steady = now === last && now !== before ? steady + 1 : 0;
      last = now;
    }
    return last;
  };
  const down = await scrolledBy('Down');
  assert.ok(down > 0, 'Down scrolls');
  const pageDown = await scrolledBy('Next');
  assert.ok(pageDown > down, 'Page Down scrolls further');
  // End and Home scroll smoothly: a busy machine takes longer than a moment to get there.
  await keys(page, 'End');
  await page.waitFor(`return document.activeElement.scrollTop === ${room};`, 'End to go to the end');
  await keys(page, 'Home');
  await page.waitFor('return document.activeElement.scrollTop === 0;', 'Home to go back to the top');
  assert.ok((await scrolledBy('space')) > 0, 'Space scrolls');
  assert.ok((await scrolledBy('Prior')) < room, 'Page Up scrolls back');
  await rootShot('viewer-keyboard');
  await keys(page, 'Escape');
  await page.waitFor('return !document.querySelector("[role=dialog]");', 'the viewer to close');
  assert.equal(await focused(page), pdfRow);

  // Settings: the focus on the chosen look; each group is one stop, at its choice; the arrows
  // choose as they move.
  await keys(page, 'ctrl+comma');
  // Each key moves the focus once it has landed, later on a loaded machine.
  const focusMoves = async (key, label, what) => {
    await keys(page, key);
    await page.waitFor(`return document.activeElement?.getAttribute("aria-label") === ${JSON.stringify(label)};`, what ?? label);
  };
  await page.waitFor('return document.activeElement?.getAttribute("aria-label") === "Match system";', 'the focus on the chosen look');
  await focusMoves('Tab', '5 minutes', 'the chosen time as the group\'s stop');
  await focusMoves('Tab', "Don't check", 'the updates group\'s stop at its choice');
  await focusMoves('Tab', 'Done');
  await focusMoves('shift+Tab', "Don't check");
  await focusMoves('shift+Tab', '5 minutes');
  await focusMoves('shift+Tab', 'Match system');
  await focusMoves('Right', 'Light');
  await focusMoves('Right', 'Dark');
  const chosen = 'return document.querySelector("[role=radiogroup][aria-label=Appearance] [aria-checked=true]")?.getAttribute("aria-label");';
  await waitUntil(async () => (await page.eval(chosen)) === 'Dark', { what: 'the arrows to choose Dark' });
  await focusMoves('Tab', '5 minutes');
  await focusMoves('Tab', "Don't check");
  await focusMoves('Tab', 'Done');
  await keys(page, 'Return');
  await page.waitFor('return !document.querySelector("[role=dialog]");', 'the sheet to close');
  assert.equal(await focused(page), pdfRow, 'the focus back where it was');
  await keys(page, 'Down');
  const darkRing = await page.eval(`${BACKGROUND_OF} const row = document.activeElement; const s = getComputedStyle(row); return [s.outlineStyle, s.outlineColor, backgroundOf(row)];`);
  assert.equal(darkRing[0], 'solid');
  assert.ok(contrast(darkRing[1], darkRing[2]) >= 3, `dark ring contrast ${contrast(darkRing[1], darkRing[2])}`);
  await rootShot('list-keyboard-dark');
});

test('the window follows the dark choice, fits 800 x 600, and its error text is readable in both looks', async (t) => {
  const home = homeWithVault(t, vault);
  const page = await startDirect(t, { home });
  await page.waitFor(`return document.activeElement?.matches('${PASSWORD}');`, 'the unlock screen', 20000);

  // A wrong password's error text, light and then dark.
  const errorContrast = `${BACKGROUND_OF} const e = document.querySelector("[role=alert]"); return e ? [getComputedStyle(e).color, backgroundOf(e)] : null;`;
  await page.type('not the password');
  await page.key('Return');
  const light = await page.waitFor(errorContrast, 'the error text');
  assert.ok(contrast(light[0], light[1]) >= 4.5, `light error contrast ${contrast(light[0], light[1])}`);
  await rootShot('error-light');
  assert.doesNotMatch(await xprop(page, '_GTK_THEME_VARIANT'), /"dark"/, 'a light window at first');

  await page.key('ctrl+comma');
  await page.waitFor('return !!document.querySelector("[role=dialog][aria-label=Settings]");', 'the settings sheet');
  await page.eval('document.querySelector("[role=radiogroup][aria-label=Appearance] [aria-label=Dark]").click(); return 1;');
  await waitUntil(async () => /_GTK_THEME_VARIANT\(UTF8_STRING\) = "dark"/.test(await xprop(page, '_GTK_THEME_VARIANT')), { what: 'the window to turn dark' });
  await page.key('Escape');
  await page.waitFor('return !document.querySelector("[role=dialog]");', 'the sheet to close');
  const dark = await page.waitFor(errorContrast, 'the error text');
  assert.ok(contrast(dark[0], dark[1]) >= 4.5, `dark error contrast ${contrast(dark[0], dark[1])}`);
  await page.key('alt+f');
  await sleep(500);
  await rootShot('dark-menu');
  await keys(page, 'Escape', 'Escape');

  // At 800 x 600 every pane keeps its room and the item's title its words.
  await page.type(vault.password);
  await page.key('Return');
  await page.waitFor(LOADED, 'the vault', 30000);
  await run('xdotool', ['windowsize', '--sync', await programWindow(page.app), '800', '600']);
  const measure = () => page.eval(`
    const width = (selector) => document.querySelector(selector)?.getBoundingClientRect().width ?? 0;
    const heading = [...document.querySelectorAll("[role=heading]")].at(-1);
    return {
      window: window.innerWidth,
      sidebar: width("[data-desktop-sidebar]"),
      list: width("[data-desktop-list]"),
      titleHeight: heading.getBoundingClientRect().height,
      titleLine: parseFloat(getComputedStyle(heading).lineHeight),
    };`);
  // The panes follow the new width once the page has seen it, later on a loaded machine.
  let panes = await measure();
  for (const started = Date.now(); Date.now() - started < 10000; panes = await measure()) {
    if (panes.window === 800 && panes.window - panes.sidebar - panes.list >= 280) break;
    await sleep(200);
  }
  assert.equal(panes.window, 800);
  assert.ok(panes.sidebar >= 180 && panes.list >= 260, JSON.stringify(panes));
  assert.ok(panes.window - panes.sidebar - panes.list >= 280, `the details keep their room: ${JSON.stringify(panes)}`);
  assert.ok(panes.titleHeight <= panes.titleLine * 2, `the title is not broken a letter a line: ${JSON.stringify(panes)}`);
  // Every text of the item stays inside its framed field (the saved site once ran past the edge).
  const outside = await page.eval(`
    const from = ${panes.sidebar + panes.list};
    const out = [];
    for (const element of document.body.querySelectorAll('*')) {
      const own = [...element.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim());
      const box = element.getBoundingClientRect();
      if (!own || !box.width || box.left < from) continue;
      let frame = element.parentElement;
      while (frame && !(parseFloat(getComputedStyle(frame).borderRightWidth) > 0)) frame = frame.parentElement;
      if (frame && box.right > frame.getBoundingClientRect().right + 0.5) out.push(element.textContent.trim().slice(0, 40));
    }
    return out;`);
  assert.deepEqual(outside, [], 'no text runs past its field at 800 x 600');
  await rootShot('800x600-dark');

  await page.key('ctrl+comma');
  await page.waitFor('return !!document.querySelector("[role=dialog][aria-label=Settings]");', 'the settings sheet');
  await page.eval('document.querySelector("[role=radiogroup][aria-label=Appearance] [aria-label=Light]").click(); return 1;');
  await waitUntil(async () => !/"dark"/.test(await xprop(page, '_GTK_THEME_VARIANT')), { what: 'the window to turn light' });
  await page.key('Escape');
  await sleep(300);
  await rootShot('800x600-light');
});
