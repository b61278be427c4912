// The first screen is drawn by the page's first tree before the router's script has come, and that
// tree keeps the unlock screen for as long as it shows: the router's tree is mounted only when the
// vault opens, and takes over in the frame that shows the vault browser. Keys and clicks on the
// unlock screen therefore never meet a screen swapped for a copy of itself.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { appendFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { promisify } from 'node:util';

import { paths, programWindow, saveScreenshot, waitUntil, windowOnScreen, withSession } from './lib/harness.mjs';
import { buildVault, homeWithVault } from './lib/vaultFixture.mjs';

const run = promisify(execFile);
const FIELD = 'input[aria-label="Master password"]';
const UNLOCK = '[role="button"][aria-label="Unlock"]';
const LOCK_BUTTON = '[role="button"][aria-label="Lock. Shortcut: Control or Command L"]';

async function keys(...args) {
  await run('xdotool', ['windowfocus', '--sync', await programWindow()]);
  await run('xdotool', args);
}

// The field, in whichever tree holds it, as the page sees it, and the trees the page holds.
const field = (session) =>
  session.execute(
    `const f = document.querySelector(${JSON.stringify(FIELD)});` +
      'return { tree: f?.closest("[data-tree]")?.getAttribute("data-tree") ?? null, focused: !!f && document.activeElement === f,' +
      ' length: f?.value.length ?? 0, trees: [...document.querySelectorAll("[data-tree]")].map((e) => e.getAttribute("data-tree")).join(",") };',
  );

const trees = async (session) => (await field(session)).trees;

// Lets the router's script come, which the home's control file held back.
async function releaseAssets(session, control) {
  appendFileSync(control, 'release-assets\n');
  const escaped = paths.binary.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  const { stdout } = await run('pgrep', ['-P', String(session.driver.child.pid), '-f', `^${escaped} --automation`]);
  process.kill(Number(stdout.trim()), 'SIGUSR2');
}

// A home with one vault whose page waits for the test before its router's script comes.
async function heldHome(t) {
  const built = await buildVault();
  const home = homeWithVault(t, built);
  const control = join(home.home, 'control');
  home.env.BRYNDLEMAR_TEST_CONTROL = control;
  home.env.BRYNDLEMAR_TEST_HOLD_ASSET = '/routerTree-';
  return { home, control, password: built.password };
}

// A real click on the middle of the element that css finds.
async function click(session, css) {
  const [x, y, inner] = await session.execute(
    `const r = document.querySelector(${JSON.stringify(css)}).getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2, { width: innerWidth, height: innerHeight }];`,
  );
  const { pageX, pageY } = await windowOnScreen(inner);
  await run('xdotool', ['mousemove', '--sync', String(Math.round(pageX + x)), String(Math.round(pageY + y)), 'click', '1']);
}

// Frames the page paints, so that what waits for one has had its turn.
const frames = (session, count) =>
  session.executeAsync(
    `const done = arguments[0]; let n = ${count}; const next = () => (--n ? requestAnimationFrame(next) : done()); requestAnimationFrame(next);`,
  );

test("the unlock screen stays the first tree's once the router's script is here, and a click on Unlock opens the vault", async (t) => {
  const { home, control, password } = await heldHome(t);
  await withSession(
    t,
    async (session) => {
      await waitUntil(async () => (await field(session)).focused, { timeoutMs: 30000, what: 'the focused password field' });
      const wrong = `${password}-not`;
      await keys('type', '--delay', '20', wrong);

      // Nothing large loads while the user types; the router's script is asked for once an unlock
      // begins, and runs while the screen says the password was wrong (its element goes once it has
      // run). Its tree is not mounted.
      const routerScript = 'return !!document.querySelector(\'script[src*="/routerTree-"]\');';
      await frames(session, 30);
      assert.equal(await session.execute(routerScript), false, "the router's script is not asked for while the user types");
      await keys('key', 'Return');
      await waitUntil(() => session.execute(routerScript), { timeoutMs: 30000, what: "the router's script to be asked for" });
      await releaseAssets(session, control);
      await waitUntil(async () => !(await session.execute(routerScript)), { timeoutMs: 30000, what: "the router's script to run" });
      await waitUntil(
        () => session.execute('return [...document.querySelectorAll("[role=alert]")].some((a) => /isn\'t right/.test(a.textContent));'),
        { timeoutMs: 30000, what: 'the wrong password said' },
      );
      await keys('type', '--delay', '20', password);
      // Every key reaches the first tree's field, however slowly a busy page takes them.
      await waitUntil(async () => (await field(session)).length === password.length, { timeoutMs: 30000, what: 'the typed password' });
      await frames(session, 30);
      assert.deepEqual(await field(session), { tree: 'first', focused: true, length: password.length, trees: 'first' });

      await click(session, UNLOCK);
      await session.waitFor(LOCK_BUTTON, 30000);
      await waitUntil(async () => (await trees(session)) === 'router', { what: "the router's tree alone" });
      await waitUntil(() => session.execute('return localStorage.getItem("bryndlemar_lockout_state") === null;'), {
        what: 'the wrong try forgotten once the vault opened',
      });
      await saveScreenshot(session, 'first-screen-unlocked');
    },
    { home },
  );
});

test("an unlock before the router's script has come shows a spinner, not a browser of the first tree's own", async (t) => {
  const { home, control, password } = await heldHome(t);
  await withSession(
    t,
    async (session) => {
      await waitUntil(async () => (await field(session)).focused, { timeoutMs: 30000, what: 'the focused password field' });
      await saveScreenshot(session, 'first-screen-before-router');
      await keys('type', '--delay', '20', password);
      await keys('key', 'Return');

      // The vault is open; the first tree waits for the router's tree with nothing to act on.
      await waitUntil(
        () => session.execute('return !!document.querySelector(\'[data-tree="first"] [data-desktop-screen="browser"] [aria-label="Loading Bryndlemar"]\');'),
        { timeoutMs: 30000, what: 'the spinner of the first tree' },
      );
      await frames(session, 30);
      assert.deepEqual(
        await session.execute(
          `return { trees: [...document.querySelectorAll("[data-tree]")].map((e) => e.getAttribute("data-tree")).join(","),` +
            ` browser: !!document.querySelector(${JSON.stringify(LOCK_BUTTON)}), buttons: document.querySelectorAll('[role="button"]').length };`,
        ),
        { trees: 'first', browser: false, buttons: 0 },
      );
      await saveScreenshot(session, 'first-screen-waiting-for-router');

      await releaseAssets(session, control);
      await session.waitFor(LOCK_BUTTON, 30000);
      await waitUntil(async () => (await trees(session)) === 'router', { what: "the router's tree alone" });
      await saveScreenshot(session, 'first-screen-after-router');
    },
    { home },
  );
});
