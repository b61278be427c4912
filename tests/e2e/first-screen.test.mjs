// The first screen is drawn before the router's script has come; keys a user types meanwhile stay
// typed when the router's tree takes over, the caret where the user put it, and the vault opens.
// A click or a key press under way when the router's tree is ready ends in the first tree and acts.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { appendFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { promisify } from 'node:util';

import { paths, saveScreenshot, waitUntil, windowOnScreen, withSession } from './lib/harness.mjs';
import { buildVault, homeWithVault } from './lib/vaultFixture.mjs';

const run = promisify(execFile);
const FIELD = 'input[aria-label="Master password"]';

async function keys(...args) {
  await run('xdotool', ['search', '--onlyvisible', '--name', '^Bryndlemar$', 'windowfocus', '--sync']);
  await run('xdotool', args);
}

// The field, in whichever tree holds it, as the page sees it.
const field = (session) =>
  session.execute(
    `const f = document.querySelector(${JSON.stringify(FIELD)});` +
      'return f && { tree: f.closest("[data-tree]")?.getAttribute("data-tree"), focused: document.activeElement === f,' +
      ' length: f.value.length, caret: [f.selectionStart, f.selectionEnd], trees: document.querySelectorAll("[data-tree]").length };',
  );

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

test("keys typed before the router's tree takes over stay typed, with the caret, and unlock the vault", async (t) => {
  // The router's script waits for the test, so the keys surely reach the first tree.
  const { home, control, password } = await heldHome(t);
  const [head, middle, tail] = [password.slice(0, 1), password.slice(1, 5), password.slice(5)];

  await withSession(
    t,
    async (session) => {
      // As soon as the field takes keys.
      await waitUntil(async () => (await field(session))?.focused, { timeoutMs: 30000, what: 'the focused password field' });
      assert.equal((await field(session)).tree, 'first');
      await saveScreenshot(session, 'first-screen-before-router');

      // The middle of the password, then the caret to its start.
      await keys('type', '--delay', '40', middle);
      await keys('key', 'Home');
      const typed = await waitUntil(async () => {
        const now = await field(session);
        return now.length === middle.length && now.caret[0] === 0 ? now : null;
      }, { what: 'the typed keys in the first tree' });
      assert.deepEqual({ tree: typed.tree, trees: typed.trees }, { tree: 'first', trees: 1 });

      await releaseAssets(session, control);

      const handed = await waitUntil(async () => {
        const now = await field(session);
        return now?.tree === 'router' && now.trees === 1 ? now : null;
      }, { timeoutMs: 30000, what: "the router's tree to take over" });
      assert.deepEqual(
        { focused: handed.focused, length: handed.length, caret: handed.caret },
        { focused: true, length: middle.length, caret: [0, 0] },
      );
      await saveScreenshot(session, 'first-screen-after-router');

      // The first character goes in at the caret, the rest at the end.
      await keys('type', '--delay', '40', head);
      await keys('key', 'End');
      await keys('type', '--delay', '40', tail);
      await keys('key', 'Return');
      await session.waitFor('[role="button"][aria-label="Lock. Shortcut: Control or Command L"]', 30000);
      await saveScreenshot(session, 'first-screen-unlocked');
    },
    { home },
  );
});

const UNLOCK = '[data-tree="first"] [role="button"][aria-label="Unlock"]';
const LOCK_BUTTON = '[role="button"][aria-label="Lock. Shortcut: Control or Command L"]';
const trees = (session) => session.execute('return [...document.querySelectorAll("[data-tree]")].map((e) => e.getAttribute("data-tree")).join(",");');

for (const [how, down, up] of [
  [
    'a click',
    async (session) => {
      const [x, y, inner] = await session.execute(
        `const r = document.querySelector(${JSON.stringify(UNLOCK)}).getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2, { width: innerWidth, height: innerHeight }];`,
      );
      const { pageX, pageY } = await windowOnScreen(inner);
      await run('xdotool', ['mousemove', '--sync', String(Math.round(pageX + x)), String(Math.round(pageY + y)), 'mousedown', '1']);
    },
    () => run('xdotool', ['mouseup', '1']),
  ],
  [
    'Space on the button',
    async (session) => {
      // Tab from the field to the button, as a user would.
      await waitUntil(
        async () => {
          if (await session.execute(`return document.activeElement === document.querySelector(${JSON.stringify(UNLOCK)});`)) return true;
          await keys('key', 'Tab');
          return false;
        },
        { what: 'the focused Unlock button', intervalMs: 200 },
      );
      await keys('keydown', 'space');
    },
    () => keys('keyup', 'space'),
  ],
]) {
  test(`${how} under way when the router's tree is ready ends in the first tree and unlocks the vault`, async (t) => {
    const { home, control, password } = await heldHome(t);
    await withSession(
      t,
      async (session) => {
        await waitUntil(async () => (await field(session))?.focused, { timeoutMs: 30000, what: 'the focused password field' });
        await keys('type', '--delay', '20', password);
        await waitUntil(async () => (await field(session)).length === password.length, { what: 'the typed password' });
        await down(session);
        const pressed = Date.now();

        // The router's tree comes and draws the same screen, then waits for the press to end.
        await releaseAssets(session, control);
        await session.waitFor('[data-tree="router"] [data-desktop-screen="unlock"]', 30000);
        // The hand-over is checked before each frame: a few frames on, it would have happened.
        await session.executeAsync('const done = arguments[0]; let n = 5; const next = () => (--n ? requestAnimationFrame(next) : done()); requestAnimationFrame(next);');
        assert.equal(await trees(session), 'first,router', 'the press holds the first tree');
        await saveScreenshot(session, `press-held-${how.replace(/ /g, '-')}`);

        await up();
        t.diagnostic(`the press lasted ${Date.now() - pressed} ms`);
        await session.waitFor(LOCK_BUTTON, 30000);
        await waitUntil(async () => (await trees(session)) === 'router', { what: "the router's tree alone" });
      },
      { home },
    );
  });
}
