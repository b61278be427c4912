// e2e: own network
// e2e: long
// The desktop at its smallest window (720 x 500) and a roomy one (1280 x 800), in light and in dark,
// driven by real keys and clicks: every shown value is read whole, revealed secrets in a face that
// tells 0 from O and 1 from l and I; sheets and dialogs fit and scroll inside themselves under a
// backdrop that covers the window; and every control a dialog focuses shows its ring, so that
// Enter acts on what is seen.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { promisify } from 'node:util';

import { startDirect } from './lib/direct.mjs';
import { startFrames, windowPlace } from './lib/frames.mjs';
import { programWindow, sleep, waitUntil } from './lib/harness.mjs';
import { startPhoneSim } from './lib/phonePeer.mjs';
import { clickButton, clickOn, screenShot } from './lib/pointer.mjs';
import { buildVault, homeWithVault } from './lib/vaultFixture.mjs';

const run = promisify(execFile);

const LONG = {
  label: 'Family bank',
  username: 'ann.example.with.a.long.address@family-mail.example.org',
  password: 'Il1O0-staple-Il1O0-horse-battery-correct-42',
};
const SIZES = [
  [720, 500],
  [1280, 800],
];
const PASSWORD = 'input[aria-label="Master password"]';
const LOADED = 'return !!document.querySelector("[data-desktop-list] [role=list]") && !document.querySelector("[data-desktop-list] [aria-label=Loading]");';
const SETTINGS = '[role=dialog][aria-label=Settings]';

let vault;
before(async () => {
  vault = await buildVault({ credentials: [{ label: LONG.label, fields: { username: LONG.username, password: LONG.password } }] });
});

const scratch = mkdtempSync(join(tmpdir(), 'bd-small-window-'));
after(() => rmSync(scratch, { recursive: true, force: true }));

// Keys one at a time, each given a moment to land, as a person types them.
async function keys(page, ...names) {
  for (const name of names) {
    await page.key(name);
    await sleep(150);
  }
}

async function openVault(t, env = {}) {
  const page = await startDirect(t, { home: homeWithVault(t, vault), env });
  await page.waitFor(`return document.activeElement?.matches('${PASSWORD}');`, 'the unlock screen', 60000);
  await page.type(vault.password);
  await page.key('Return');
  await page.waitFor(LOADED, 'the vault', 60000);
  return page;
}

// The window resized as a user drags it; done once the panes have taken their widths for it.
async function resize(page, [width, height]) {
  await run('xdotool', ['windowsize', '--sync', await programWindow(page.app), String(width), String(height)]);
  await page.waitFor(
    `const width = (s) => document.querySelector(s).getBoundingClientRect().width;
     return window.innerWidth === ${width} && window.outerHeight === ${height} && width('[data-desktop-sidebar]') + width('[data-desktop-list]') <= ${width} - 280;`,
    `the page at ${width} x ${height}`,
  );
  await page.eval('await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))); return 1;');
}

// The mouse wheel turned over the middle of the element the function body returns (in the page):
// button 5 scrolls down, 4 up.
async function wheel(page, findBody, button, times) {
  const box = await page.eval(`const r = (() => { ${findBody} })().getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2, window.outerHeight - window.innerHeight];`);
  const { stdout: geometry } = await run('xdotool', ['getwindowgeometry', await programWindow(page.app)]);
  const [, x, y] = /Position: (\d+),(\d+)/.exec(geometry).map(Number);
  await run('xdotool', ['mousemove', '--sync', String(Math.round(x + box[0])), String(Math.round(y + box[2] + box[1])), 'click', '--repeat', String(times), String(button)]);
}

// The look chosen in Settings with the mouse, as a user does; the sheet closed with Escape.
async function chooseLook(page, look) {
  await keys(page, 'ctrl+comma');
  await page.waitFor(`return !!document.querySelector("${SETTINGS}");`, 'the settings sheet');
  await clickOn(page, `return document.querySelector('${SETTINGS} [role=radiogroup][aria-label=Appearance] [aria-label=${look}]');`, look);
  await page.waitFor(`return document.querySelector('meta[name="theme-color"]')?.content && document.querySelector('${SETTINGS} [aria-label=${look}]').getAttribute('aria-checked') === 'true';`, look);
  await keys(page, 'Escape');
  await page.waitFor('return !document.querySelector("[role=dialog]");', 'the sheet to close');
}

// The texts below root that are cut: wider than the box that shows them.
const CUT_TEXTS = (root) => `
  const cut = [];
  for (const element of ${root}.querySelectorAll('*')) {
    const own = [...element.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim());
    if (own && element.getClientRects().length && element.scrollWidth > element.clientWidth + 1) cut.push(element.textContent.trim());
  }
  return cut;`;

// The value of the field labelled so in the details pane: its text, whether it is cut, how many
// lines it takes, its face, whether it can be selected, and whether "l" and "W" are as wide in
// that face (a monospace face).
const fieldValue = (page, label) =>
  page.eval(`
    const heading = [...document.querySelectorAll('div')].find((e) => e.textContent === ${JSON.stringify(label.toUpperCase())} && e.children.length === 0);
    const value = heading?.nextElementSibling?.firstElementChild;
    if (!value) return null;
    const style = getComputedStyle(value);
    const context = document.createElement('canvas').getContext('2d');
    context.font = style.fontWeight + ' ' + style.fontSize + ' ' + style.fontFamily;
    const box = value.getBoundingClientRect();
    let frame = value.parentElement;
    while (frame && !(parseFloat(getComputedStyle(frame).borderRightWidth) > 0)) frame = frame.parentElement;
    return {
      text: value.textContent,
      cut: value.scrollWidth > value.clientWidth + 1 || style.whiteSpace === 'nowrap',
      inside: box.right <= frame.getBoundingClientRect().right + 0.5,
      lines: Math.round(box.height / parseFloat(style.lineHeight)),
      face: style.fontFamily,
      selectable: style.userSelect !== 'none' && style.webkitUserSelect !== 'none',
      monospace: context.measureText('l').width === context.measureText('W').width,
    };`);

test('a shown value is read whole at every window size, a revealed secret in a face that tells 0 from O and 1 from l and I', async (t) => {
  const page = await openVault(t);
  await clickOn(page, `return document.querySelector('[data-desktop-list] [role=button][aria-label^="${LONG.label},"]');`, 'the long item');
  await page.waitFor(`return [...document.querySelectorAll('[role=heading]')].some((h) => h.textContent === ${JSON.stringify(LONG.label)});`, 'its details');
  await clickButton(page, 'Show');
  await page.waitFor('return !!document.querySelector("[role=button][aria-label=Hide]");', 'the password shown');

  for (const look of ['Light', 'Dark']) {
    if (look === 'Dark') await chooseLook(page, look);
    for (const size of SIZES) {
      await resize(page, size);
      const where = `${look} at ${size.join(' x ')}`;
      const password = await fieldValue(page, 'Password');
      assert.equal(password.text, LONG.password, where);
      assert.deepEqual({ cut: password.cut, inside: password.inside, selectable: password.selectable }, { cut: false, inside: true, selectable: false }, `the password whole, not selectable: ${where}`);
      assert.match(password.face, /DejaVu Sans Mono/, where);
      assert.ok(password.monospace, `the password in a monospace face: ${where}`);
      const username = await fieldValue(page, 'Username');
      assert.equal(username.text, LONG.username);
      assert.deepEqual({ cut: username.cut, inside: username.inside }, { cut: false, inside: true }, `the user name whole: ${where}`);
      if (size[0] === 720) assert.ok(password.lines >= 2 && username.lines >= 2, `both wrap at the smallest size: ${JSON.stringify([password, username])}`);

      // The sidebar's section names and every text of the details pane are whole.
      assert.deepEqual(await page.eval(CUT_TEXTS('document.querySelector("[data-desktop-sidebar]")')), [], `the section names: ${where}`);
      const details = 'document.querySelector("[data-desktop-list]").nextElementSibling.nextElementSibling';
      assert.deepEqual(await page.eval(CUT_TEXTS(details)), [], `the details: ${where}`);
      // The wheel brings the password into view in a low window.
      await wheel(page, `return ${details};`, 5, 3);
      await sleep(500);
      await screenShot(page, `small-window-secret-${size.join('x')}-${look.toLowerCase()}`);
      await wheel(page, `return ${details};`, 4, 6);
    }
  }
});

// Where the sheet's card is and what of it shows: the card within the window, the control with
// the focus (or the given one) within the card's visible part.
const CARD_STATE = (card, control) => `
  const card = document.querySelector(${JSON.stringify(card)});
  const box = card.getBoundingClientRect();
  const target = ${control ? `[...card.querySelectorAll('[role=button]')].find((b) => b.getAttribute('aria-label') === ${JSON.stringify(control)})` : 'document.activeElement'};
  const place = target.getBoundingClientRect();
  const title = card.querySelector('[role=heading]')?.getBoundingClientRect();
  const scrolled = [];
  for (let e = card.parentElement; e; e = e.parentElement) if (e.scrollTop || e.scrollLeft) scrolled.push(e.tagName + (e.id ? '#' + e.id : ''));
  const overlay = card.parentElement.previousElementSibling.getBoundingClientRect();
  return {
    fits: box.top >= 0 && box.bottom <= window.innerHeight && box.left >= 0 && box.right <= window.innerWidth,
    scrolls: card.scrollHeight > card.clientHeight + 1,
    scrollTop: card.scrollTop,
    titleShown: !!title && title.top >= box.top && title.bottom <= box.bottom,
    controlShown: place.top >= box.top && place.bottom <= box.bottom,
    focused: document.activeElement?.getAttribute('aria-label'),
    ring: document.activeElement?.matches(':focus-visible') && getComputedStyle(document.activeElement).outlineStyle === 'solid',
    covered: overlay.top <= 0 && overlay.left <= 0 && overlay.bottom >= window.innerHeight && overlay.right >= window.innerWidth,
    scrolled,
  };`;

// The sidebar's right edge, where its scroll bar is drawn, as far as the card covers it: a place
// on the screen for startFrames.
async function sidebarEdgeUnder(page, card) {
  const edge = await page.eval(`
    const sidebar = document.querySelector('[data-desktop-sidebar]').getBoundingClientRect();
    const card = document.querySelector(${JSON.stringify(card)}).getBoundingClientRect();
    const top = Math.max(sidebar.top, card.top);
    return { left: sidebar.right - 10, top, width: 10, height: Math.min(sidebar.bottom, card.bottom) - top, covered: card.left < sidebar.right - 10 };`);
  assert.ok(edge.covered && edge.height > 100, `the card covers the sidebar's edge: ${JSON.stringify(edge)}`);
  const place = await windowPlace(page);
  return { x: place.pageX + edge.left, y: place.pageY + edge.top, width: edge.width, height: edge.height };
}

// The longest run of pixels, down one column, that all differ from the area's most common colour
// (the card's): a glyph is at most a line high, a scroll bar far longer.
function longestBar({ columns, rows, rgb }) {
  const counts = new Map();
  for (let i = 0; i < rgb.length; i += 3) {
    const key = (rgb[i] << 16) | (rgb[i + 1] << 8) | rgb[i + 2];
    counts.set(key, (counts.get(key) ?? 0) + 1);
  }
  const field = [...counts].sort((a, b) => b[1] - a[1])[0][0];
  const differs = (i) => Math.abs(rgb[i] - (field >> 16)) + Math.abs(rgb[i + 1] - ((field >> 8) & 255)) + Math.abs(rgb[i + 2] - (field & 255)) > 6;
  let longest = 0;
  for (let x = 0; x < columns; x++) {
    let run = 0;
    for (let y = 0; y < rows; y++) {
      run = differs((y * columns + x) * 3) ? run + 1 : 0;
      longest = Math.max(longest, run);
    }
  }
  return longest;
}

test('sheets and dialogs fit the window and scroll inside themselves, their title and buttons in reach of the wheel and Tab', async (t) => {
  const page = await openVault(t);
  for (const look of ['Light', 'Dark']) {
    if (look === 'Dark') await chooseLook(page, look);
    for (const size of SIZES) {
      await resize(page, size);
      const where = `${look} at ${size.join(' x ')}`;
      const small = size[0] === 720;

      // Settings, opened from the keyboard: the title shows, and so does the focused choice.
      await keys(page, 'ctrl+comma');
      const chosenLook = look === 'Dark' ? 'Dark' : 'Match system';
      let state = await page.waitFor(`const state = (() => { ${CARD_STATE(SETTINGS)} })(); return state.focused === '${chosenLook}' && state.controlShown ? state : null;`, 'the chosen look in view');
      assert.deepEqual({ fits: state.fits, titleShown: state.titleShown, controlShown: state.controlShown, scrolls: state.scrolls }, { fits: true, titleShown: true, controlShown: true, scrolls: small }, `settings: ${where} ${JSON.stringify(state)}`);
      await screenShot(page, `small-window-settings-${size.join('x')}-${look.toLowerCase()}`);
      if (small) {
        // The wheel over the sheet scrolls it to its Done button; the page beneath stays put.
        state = await waitUntil(async () => {
          await wheel(page, `return document.querySelector("${SETTINGS}");`, 5, 3);
          const now = await page.eval(CARD_STATE(SETTINGS, 'Done'));
          return now.controlShown ? now : null;
        }, { what: 'the wheel to bring Done into view', timeoutMs: 20000, intervalMs: 300 });
        assert.ok(state.scrollTop > 0 && state.fits && state.covered && state.scrolled.length === 0, `the wheel scrolls the sheet alone: ${JSON.stringify(state)}`);
        await screenShot(page, `small-window-settings-wheel-${look.toLowerCase()}`);
        await wheel(page, `return document.querySelector("${SETTINGS}");`, 4, 10);
        await page.waitFor(`return document.querySelector("${SETTINGS}").scrollTop === 0;`, 'the sheet back at its top');
      }
      // Tab goes through the sheet to Done, which shows, with its ring, under a backdrop that still
      // covers the whole window.
      await keys(page, 'Tab', 'Tab', 'Tab');
      state = await page.waitFor(`const state = (() => { ${CARD_STATE(SETTINGS)} })(); return state.focused === 'Done' && state.controlShown ? state : null;`, 'Done in view');
      assert.deepEqual(
        { focused: state.focused, ring: state.ring, controlShown: state.controlShown, fits: state.fits, covered: state.covered, scrolled: state.scrolled },
        { focused: 'Done', ring: true, controlShown: true, fits: true, covered: true, scrolled: [] },
        `Tab to Done: ${where}`,
      );
      await screenShot(page, `small-window-settings-done-${size.join('x')}-${look.toLowerCase()}`);
      await keys(page, 'Return');
      await page.waitFor('return !document.querySelector("[role=dialog]");', 'the sheet to close');

      // The keyboard shortcuts: Done has the focus, in view, with its ring. In a low window the
      // sidebar is first scrolled to its end with the wheel.
      if (small) {
        await wheel(page, 'return document.querySelector("[data-desktop-sidebar]");', 5, 10);
        await page.waitFor('const list = document.querySelector("[data-desktop-sidebar]"); return list.scrollTop > 0 && list.scrollTop + list.clientHeight >= list.scrollHeight - 1;', 'the sidebar at its end');
      }
      await keys(page, 'ctrl+slash');
      const list = "[role=dialog][aria-label='Keyboard shortcuts']";
      // The sheet scrolls to the focused control with the web view's next rendering.
      state = await page.waitFor(`const state = (() => { ${CARD_STATE(list)} })(); return state.focused === 'Done' && state.controlShown ? state : null;`, 'Done in view');
      assert.deepEqual({ focused: state.focused, ring: state.ring, controlShown: state.controlShown, fits: state.fits, covered: state.covered, scrolled: state.scrolled }, { focused: 'Done', ring: true, controlShown: true, fits: true, covered: true, scrolled: [] }, `shortcuts: ${where}`);
      await screenShot(page, `small-window-shortcuts-${size.join('x')}-${look.toLowerCase()}`);
      if (small) {
        // Made taller under the list, as a user drags it, the window moves the sidebar's scroll
        // position back from its end: its scroll bar shows through the sheet in no frame.
        const recording = startFrames([await sidebarEdgeUnder(page, list)]);
        await resize(page, [720, 540]);
        await sleep(300);
        const bars = (await recording.stop()).map((frame) => longestBar(frame.areas[0])).filter((length) => length >= 20);
        assert.deepEqual(bars, [], `no scroll bar over the shortcuts: ${where}`);
        await screenShot(page, `small-window-shortcuts-taller-${look.toLowerCase()}`);
        await resize(page, size);
      }
      await keys(page, 'Return');
      await page.waitFor('return !document.querySelector("[role=dialog]");', 'the list to close');
    }
  }
});

test('a dialog shows the control that has the focus, and Enter acts on it; settings choices follow the arrows', async (t) => {
  const printed = join(scratch, 'printed.pdf');
  const page = await openVault(t, { BRYNDLEMAR_TEST_PRINT_FILE: printed });
  await resize(page, SIZES[0]);

  // A row chosen with the mouse, then Ctrl+P: the question opens with its ring on "Print anyway";
  // Tab moves the ring to "Cancel" and back; Enter prints.
  await clickOn(page, 'return document.querySelector(\'[data-desktop-list] [role=button][aria-label^="Mail,"]\');', 'the row Mail');
  await page.waitFor('return document.activeElement?.getAttribute("aria-label") === "Mail, ann";', 'the clicked row');
  await keys(page, 'ctrl+p');
  await page.waitFor('return !!document.activeElement?.closest("[role=alertdialog]");', 'the focus in the print question');
  const ring = 'const a = document.activeElement; return [a?.getAttribute("aria-label"), a.matches(":focus-visible") && getComputedStyle(a).outlineStyle === "solid"];';
  assert.deepEqual(await page.eval(ring), ['Print anyway', true], 'the question shows where the focus is');
  await screenShot(page, 'small-window-print-question-light');
  await keys(page, 'Tab');
  assert.deepEqual(await page.eval(ring), ['Cancel', true], 'no stop without a ring');
  await keys(page, 'Tab');
  assert.deepEqual(await page.eval(ring), ['Print anyway', true]);
  await keys(page, 'Return');
  await waitUntil(() => existsSync(printed) && statSync(printed).size > 0, { timeoutMs: 60000, what: 'Enter to print' });
  await page.waitFor('return !document.querySelector("[role=alertdialog]");', 'the question to close');

  // Settings: the sheet opens on the chosen look; the arrows choose as they move; a choice made
  // with the mouse is the group's stop of the Tab key.
  const chosen = (group) => `return document.querySelector('${SETTINGS} [role=radiogroup][aria-label="${group}"] [aria-checked=true]')?.getAttribute('aria-label');`;
  await keys(page, 'ctrl+comma');
  await page.waitFor(`return !!document.activeElement?.closest("${SETTINGS}");`, 'the focus in the settings sheet');
  assert.deepEqual(await page.eval(ring), ['Match system', true]);
  await keys(page, 'Tab');
  assert.deepEqual(await page.eval(ring), ['5 minutes', true], 'Tab lands on the chosen time');
  await keys(page, 'Right');
  assert.deepEqual(await page.eval(ring), ['15 minutes', true]);
  assert.equal(await page.eval(chosen('Lock after no use')), '15 minutes', 'the arrow chose what it moved to');
  assert.equal(await page.eval('return localStorage.getItem("auto_lock_timeout_ms");'), '900000');
  await keys(page, 'shift+Tab', 'Left');
  assert.deepEqual(await page.eval(ring), ['Dark', true], 'Left from the first goes round to the last');
  await waitUntil(async () => (await page.eval(chosen('Appearance'))) === 'Dark', { what: 'the arrow to choose Dark' });
  await screenShot(page, 'small-window-settings-keys-dark');
  await clickOn(page, `return document.querySelector('${SETTINGS} [aria-label="1 minute"]');`, '1 minute');
  await waitUntil(async () => (await page.eval(chosen('Lock after no use'))) === '1 minute', { what: 'the clicked time' });
  await keys(page, 'Tab');
  assert.deepEqual(await page.eval(ring), ["Don't check", true]);
  await keys(page, 'shift+Tab');
  assert.deepEqual(await page.eval(ring), ['1 minute', true], 'the time chosen with the mouse is the stop');
  await keys(page, 'Escape');
  await page.waitFor('return !document.querySelector("[role=dialog]");', 'the sheet to close');

  // The six-digit number: the code shown with a click, the phone scans it; the question shows the
  // focused answer with its ring, and Enter on "They match" tells the phone.
  await resize(page, SIZES[1]);
  await keys(page, 'alt+f');
  await sleep(400);
  await keys(page, 'r');
  const sheet = '[data-testid="receive-sheet"]';
  await page.waitFor(`return !!document.querySelector('${sheet} [role=button][aria-label="Show the code"]');`, 'the receive sheet');
  await clickButton(page, 'Show the code');
  await page.waitFor(`return (document.querySelector('${sheet}')?.innerText ?? '').includes('Scan this with your phone');`, 'the code');
  const picture = await screenShot(page, 'small-window-receive-code-dark');
  const phone = startPhoneSim(t, ['--qr', picture, '--out', join(scratch, 'phone.bryndlemar'), '--expected', join(scratch, 'expected.json'), '--seed', '3', '--confirm', 'stdin']);
  await phone.line(/^number \d{6}$/, 120000);
  await page.waitFor(`return (document.querySelector('${sheet}')?.innerText ?? '').includes('Do your phone and this computer both show');`, 'the number');
  await page.waitFor(`return ["They match", "They don't match"].includes(document.activeElement?.getAttribute('aria-label'));`, 'the focus on an answer');
  const first = await page.eval(ring);
  assert.equal(first[1], true, `the focused answer shows its ring: ${first}`);
  await screenShot(page, 'small-window-receive-number-dark');
  while ((await page.eval(ring))[0] !== 'They match') await keys(page, 'Tab');
  assert.deepEqual(await page.eval(ring), ['They match', true]);
  await keys(page, 'Return');
  await phone.line(/^confirmed$/, 60000);
});
