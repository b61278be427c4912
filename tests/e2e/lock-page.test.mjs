// Locking as the user meets it: an open vault locks on sleep, on the session's lock, when a screen
// saver comes on and after the chosen idle time; each lock replaces the page's content process and
// the unlock screen says why. The same signals from a process that does not own the service's name
// change nothing. These run without WebDriver, whose session ends with the content process.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { promisify } from 'node:util';

import { startLockServices, startSystemBus, watchLockSetup } from './lib/buses.mjs';
import { caller, expectNoExtraContentProcess, FIRST_FRAMES, firstFrames, startDirect } from './lib/direct.mjs';
import { nowUs } from './lib/frames.mjs';
import { freshHome, paths, sleep, waitUntil } from './lib/harness.mjs';
import { prepared } from './lib/locking.mjs';
import { writeVaults } from './lib/vault.mjs';

const run = promisify(execFile);
const PASSWORD = 'right password';
const FIELD = 'input[aria-label="Master password"]';
const LOCK_BUTTON = '[role="button"][aria-label="Lock. Shortcut: Control or Command L"]';
const CAUSE_TEXT = {
  sleep: 'Bryndlemar locked because your computer went to sleep.',
  'screen-lock': 'Bryndlemar locked because your computer locked.',
  idle: "Bryndlemar locked because it wasn't used for a while.",
};

async function clipboard() {
  try {
    return (await run('xclip', ['-selection', 'clipboard', '-o'])).stdout;
  } catch {
    return null;
  }
}

const call = (page, cmd, args = {}) => caller(page)(cmd, args);

// Every page's first frame in the window with the host's cover down: when a lock's unlock screen is
// there for the user.
const FRAMES = FIRST_FRAMES;
const frames = firstFrames;
// Milliseconds on the clock of those lines.
const now = () => nowUs() / 1000;
const frameAfter = (page, seen, what, timeoutMs = 30000) =>
  waitUntil(() => frames(page)[seen] ?? null, { what, timeoutMs, intervalMs: 20 });

const shownCause = (page) => page.eval('const a = document.querySelector(\'[role="alert"]\'); return a ? a.textContent : null;');

// The cause a fresh page shows once the host's answer is in. The page asks for the kept cause as it
// mounts; a later call on the host's main thread is answered after that one, and two frames on the
// screen shows what it was given. The later call also finds no cause left over for another page.
async function settledCause(page) {
  const { left, shown } = await page.eval(
    'const frame = () => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));' +
      ' await frame();' +
      " const left = await window.webkit.messageHandlers.bryndlemar.postMessage({ cmd: 'lock_cause_take', args: '{}' });" +
      ' await frame();' +
      ' return { left, shown: document.querySelector(\'[role="alert"]\')?.textContent ?? null };',
  );
  assert.deepEqual(left, { ok: null }, 'no cause kept for a later page');
  return shown;
}

// The program with one vault in its copy, showing the unlock screen.
async function startWithVault(t, home, env = {}) {
  const page = await startDirect(t, { home, env });
  await page.waitFor('return !!document.querySelector(\'[data-testid="desktop-screen"]\');', 'the page');
  await writeVaults(caller(page), [{ name: 'Home', password: PASSWORD }]);
  // The vault list is read when the page loads.
  await page.eval('window.__before = true; setTimeout(() => location.reload(), 50); return 1;');
  await page.waitFor(`return !window.__before && !!document.querySelector('${FIELD}');`, 'the unlock screen');
  return page;
}

// When the last unlock's Return was sent (now()): the vault opens, and its idle time starts, after it.
let returnSent = 0;

// Types the master password with real key presses; resolves with the content process of the open vault.
async function unlock(page) {
  await page.waitFor(`return document.activeElement === document.querySelector('${FIELD}');`, 'the focused password field');
  await page.type(PASSWORD);
  returnSent = now();
  await page.key('Return');
  await page.waitFor(`return !!document.querySelector('${LOCK_BUTTON}');`, 'the open vault', 30000);
  await page.eval('window.__unlocked = true; return 1;');
  return await page.pageProcess();
}

// Waits for the page that replaced the unlocked one, in a content process of its own.
async function expectFreshPage(page, unlockedProcess, cause) {
  await page.waitFor(`return !window.__unlocked && !!document.querySelector('${FIELD}');`, 'the fresh page', 20000);
  assert.notEqual(await page.pageProcess(), unlockedProcess, 'the fresh page has a content process of its own');
  assert.ok(!(await page.contentProcesses()).includes(unlockedProcess), 'the unlocked page went with its process');
  await expectNoExtraContentProcess(page);
  if (cause === null) {
    assert.equal(await settledCause(page), null);
  } else {
    await page.waitFor(`return document.querySelector('[role="alert"]')?.textContent === ${JSON.stringify(CAUSE_TEXT[cause])};`, `the text for ${cause}`);
  }
}

async function screenshot(page, name) {
  await page.eval('await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))); return 1;');
  mkdirSync(paths.output, { recursive: true });
  const file = join(paths.output, `${name}.png`);
  await run('import', ['-window', 'root', file]);
  return file;
}

test('sleep, the session lock and the screen savers lock an open vault; an impostor does not', async (t) => {
  const home = freshHome(t);
  home.env.DBUS_SYSTEM_BUS_ADDRESS = await startSystemBus(t);
  const services = await startLockServices(t, home.env);
  const impostor = await startLockServices(t, home.env, { impostor: true });
  const setup = await watchLockSetup(t, home.env);
  const page = await startWithVault(t, home);
  // Until then, a signal that changed nothing would say nothing of the program's checks.
  await setup.ready();
  const locks = () => page.events().filter((line) => line.startsWith('lock-now'));

  let unlocked = await unlock(page);
  await call(page, 'clipboard_write_secret', { text: 'secret kept' });
  for (const signal of ['sleep true', 'session-lock', 'freedesktop true', 'gnome true']) await impostor.send(signal);
  await sleep(2000);
  assert.deepEqual(locks(), []);
  assert.equal(await page.eval(`return !!window.__unlocked && !!document.querySelector('${LOCK_BUTTON}');`), true, 'still open');
  assert.equal(await page.pageProcess(), unlocked);
  assert.equal(await clipboard(), 'secret kept');

  for (const [signal, cause, shot] of [
    ['sleep true', 'sleep', 'lock-sleep'],
    ['session-lock', 'screen-lock', 'lock-session'],
    ['freedesktop true', 'screen-lock', null],
    ['gnome true', 'screen-lock', null],
  ]) {
    if (signal !== 'sleep true') unlocked = await unlock(page);
    await call(page, 'clipboard_write_secret', { text: `secret before ${signal}` });
    await services.send(signal);
    await expectFreshPage(page, unlocked, cause);
    assert.equal(await clipboard(), null, `the secret left the clipboard at ${signal}`);
    if (shot) await screenshot(page, shot);
  }

  // On the unlock screen too the host carries the lock out itself, page or no page: a fresh page,
  // which names the latest cause.
  const locked = await page.pageProcess();
  await page.eval('window.__locked = true; return 1;');
  await services.send('sleep true');
  await page.waitFor(`return !window.__locked && !!document.querySelector('${FIELD}');`, 'the fresh page', 20000);
  assert.equal(locks().at(-1), 'lock-now "sleep"');
  assert.notEqual(await page.pageProcess(), locked);
  assert.ok(!(await page.contentProcesses()).includes(locked), 'the ended page went with its process');
  await expectNoExtraContentProcess(page);
  await page.waitFor(`return document.querySelector('[role="alert"]')?.textContent === ${JSON.stringify(CAUSE_TEXT.sleep)};`, 'the text for sleep');

  // The user's own lock, after all these, shows no cause.
  unlocked = await unlock(page);
  assert.equal(await shownCause(page), null);
  await page.eval(`setTimeout(() => document.querySelector('${LOCK_BUTTON}').click(), 50); return 1;`);
  await expectFreshPage(page, unlocked, null);
});

test('the vault locks after the shortest idle time, and the unlock screen says so', async (t) => {
  const page = await startWithVault(t, freshHome(t), FRAMES);
  // The first page's frame and its reload's, so that the next one is a lock's.
  await frameAfter(page, 1, "the reloaded page's first frame");
  await page.eval('localStorage.setItem("auto_lock_timeout_ms", "60000"); return 1;');
  const unlocked = await unlock(page);
  const opened = now();
  // The idle lock's unlock screen in the window, past its time counted from the unlock's Return and
  // from the open vault showing.
  const idleShown = await frameAfter(page, 2, 'the idle lock', 100000);
  const [afterReturn, late] = [idleShown - returnSent - 60000, idleShown - opened - 60000].map(Math.round);
  await expectFreshPage(page, unlocked, 'idle');
  await screenshot(page, 'lock-idle');

  // The same program's lock at the user's request, from the click asked for to its unlock screen in
  // the window, each with a view prepared as the idle lock had. The first one's unlock clears the
  // idle lock's cause.
  let slowestAsked = 0;
  for (let round = 1; round <= 3; round++) {
    await unlock(page);
    await prepared(page);
    const seen = frames(page).length;
    const asked = now();
    await page.eval(`setTimeout(() => document.querySelector('${LOCK_BUTTON}').click(), 50); return 1;`);
    slowestAsked = Math.max(slowestAsked, (await frameAfter(page, seen, `the fresh page of lock ${round}`)) - asked);
    await page.waitFor(`return !window.__unlocked && !!document.querySelector('${FIELD}');`, 'the fresh page');
    if (round === 1) assert.equal(await settledCause(page), null, 'no cause after a successful unlock and a lock of the user');
  }

  // Not before the full time after the Return, and no later after it than three times the slowest
  // lock the user asked for takes to show: each is one page's load on a machine that may be busy.
  const figures =
    `the idle lock shown ${afterReturn} ms past its time from the unlock's Return, ${late} ms from the open vault showing; ` +
    `a lock asked for shown after ${Math.round(slowestAsked)} ms at the slowest`;
  t.diagnostic(figures);
  assert.ok(afterReturn >= 0 && late <= 3 * slowestAsked, figures);
});
