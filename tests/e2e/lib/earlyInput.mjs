// What the early-input tests share. A user who locked by mistake types the master password at once,
// without waiting for the screen, and presses Return or clicks where Unlock will be; so does one who
// has just started the program. Whenever the keys come, before the fresh page shows or after, they
// reach its field whole and in order, and the vault opens with no wrong try counted. Real keys and
// clicks, without WebDriver, whose session ends with the page at a lock; through GTK's own input
// method, or through IBus (`ibus`: the options of typeThroughIbus) as on a GNOME desktop.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';

import { startLockServices, startSystemBus } from './buses.mjs';
import { caller, expectNoExtraContentProcess, FIRST_FRAMES, firstFrames, startDirect } from './direct.mjs';
import { nowUs } from './frames.mjs';
import { allowFor, freshHome, programWindow, sleep, waitUntil } from './harness.mjs';
import { PAGE_TAKES_INPUT } from './inputContract.mjs';
import { keyboardLayout, typeThroughIbus } from './inputMethod.mjs';
import { screenPoint } from './pointer.mjs';
import { starve } from './steadiness.mjs';
import { writeVaults } from './vault.mjs';

const run = promisify(execFile);

/** When the user begins to type, in ms after the lock (or after the window shows, at a start). */
export const MOMENTS_MS = [0, 100, 200, 300, 600, 1000];

// How long the program stays starved after the last key: the page takes the keys long after they
// were typed.
const STARVED_AFTER_MS = 3000;
const VAULTS = [
  { name: 'Sync vault', password: 'sync password' },
  { name: 'Family vault', password: 'correct horse battery staple' },
];
const FIELD = 'input[aria-label="Master password"]';
const OPEN = '[role="button"][aria-label="Lock. Shortcut: Control or Command L"]';
const LOCKOUT_KEY = 'bryndlemar_lockout_state';
const FRAMES = FIRST_FRAMES;
const frames = firstFrames;
// Milliseconds on the clock of the program's first frames.
const now = () => nowUs() / 1000;
const until = (at) => sleep(Math.max(0, at - now()));

const xdotool = (...args) => run('xdotool', args);
// A fast typist's keys, into whatever window has the focus.
const typeKeys = (text) => xdotool('type', '--delay', '20', text);
// Waiting for the pointer to move (--sync) would wait for good when it is there already.
async function moveTo([x, y]) {
  const { stdout } = await xdotool('getmouselocation', '--shell');
  const at = (key) => Number(new RegExp(`^${key}=(-?\\d+)`, 'm').exec(stdout)?.[1]);
  if (at('X') !== x || at('Y') !== y) await xdotool('mousemove', '--sync', String(x), String(y));
}
const clickAt = async (point) => {
  await moveTo(point);
  await xdotool('click', '1');
};

const UNLOCK = "return [...document.querySelectorAll('[role=button]')].find((b) => b.getAttribute('aria-label') === 'Unlock');";
const choiceOf = (vault) => `return [...document.querySelectorAll('[role=radio]')].find((r) => r.textContent === ${JSON.stringify(vault.name)});`;
const other = (vault) => VAULTS.find((v) => v !== vault);

/**
 * What the user does once the moment comes: each gives the vault whose password it typed. `at`
 * holds where the unlock screen's parts will be; the keys and clicks go there blind.
 */
export const FINISH = {
  return: async (vault) => {
    await typeKeys(vault.password);
    await xdotool('key', 'Return');
    return vault;
  },
  // Straight after the last key: no hand is that quick.
  click: async (vault, at) => {
    await typeKeys(vault.password);
    await clickAt(at.unlock);
    return vault;
  },
  // The other vault's choice, blind; then, once the choice shows, back into the field (the click
  // took the focus), its password and Return.
  choice: async (vault, at, page) => {
    const chosen = other(vault);
    await clickAt(at.choice[chosen.name]);
    await page.waitFor(`return document.querySelector('[role=radio][aria-checked=true]')?.textContent === ${JSON.stringify(chosen.name)};`, `the choice of ${chosen.name}`, allowFor(30000));
    await clickAt(at.field);
    await page.waitFor(`return document.activeElement === document.querySelector('${FIELD}');`, 'the focused password field');
    await typeKeys(chosen.password);
    await xdotool('key', 'Return');
    return chosen;
  },
};

// How the try ended: the vault open (the page on its way to the browser, which only an unlocked vault
// shows), a wrong try, or nothing within the time a busy machine needs.
async function outcome(page) {
  const found = await waitUntil(
    () =>
      page
        .eval(
          `const alert = [...document.querySelectorAll('[role=alert]')].map((a) => a.textContent).find((t) => /isn't right|Too many tries|couldn't open/.test(t));` +
            ` if (alert) return { wrong: alert };` +
            ` return document.querySelector('[data-desktop-screen="browser"]') && !document.querySelector('${FIELD}') ? { open: true } : null;`,
          { timeoutMs: 2000 },
        )
        .catch(() => null),
    { timeoutMs: allowFor(30000), what: 'the vault to open' },
  ).catch(() => ({ nothing: true }));
  const lockout = await page.eval(`return localStorage.getItem('${LOCKOUT_KEY}');`);
  if (found.open && lockout === null) return null;
  if (found.wrong) return found.wrong;
  if (found.nothing) return 'the vault did not open';
  return `a wrong try was counted: ${lockout}`;
}

// Runs the script `body` in the page and loads it again; waits for the fresh page's first frame,
// then for its unlock screen, and gives the name of the vault shown. The page before must have had
// its own first frame first: one still to come would pass for the fresh page's.
async function reload(page, body = '') {
  const output = () => page.app.output().stdout;
  const drawn = () => [...output().matchAll(/^first-screen-drawn (\d+)$/gm)].map(([, at]) => Number(at));
  const origin = await page.eval('return Math.round(performance.timeOrigin * 1000);');
  await waitUntil(() => drawn().some((at) => at >= origin) && frames(page).length >= drawn().length, {
    timeoutMs: 30000,
    what: 'the first frame of the page before the reload',
    intervalMs: 20,
  });
  const seen = frames(page).length;
  await page.eval(`${body} setTimeout(() => location.reload(), 50); return 1;`);
  await waitUntil(() => frames(page)[seen] ?? null, { timeoutMs: 30000, what: "the reloaded page's first frame", intervalMs: 20 });
  return page.waitFor(`return document.activeElement === document.querySelector('${FIELD}') && document.querySelector('[role=heading]')?.textContent;`, 'the unlock screen', allowFor(30000));
}

// The way back from a failed try, whatever the page's state: no stored count of wrong tries, the
// page loaded again, and the vault it shows opened with its password once every key is in.
async function openShownVault(page) {
  for (let attempt = 1; attempt <= 5; attempt++) {
    const name = await reload(page, `localStorage.removeItem('${LOCKOUT_KEY}');`);
    const vault = VAULTS.find((v) => v.name === name);
    await page.focus();
    await typeKeys(vault.password);
    const typed = await page
      .waitFor(`return document.querySelector('${FIELD}')?.value.length === ${vault.password.length};`, 'the typed password', 10000)
      .then(() => true, () => false);
    if (!typed) continue;
    await xdotool('key', 'Return');
    if ((await outcome(page)) === null) return vault;
  }
  throw new Error('the vault did not open again after a failed try');
}

// The two vaults in the copy, and the program showing the unlock screen of the newest, opened with
// its password. Gives where the unlock screen's parts are, for the clicks made blind later.
async function programWithVaults(t, { home, env }) {
  const page = await startDirect(t, { home, env: { ...FRAMES, ...env } });
  await page.waitFor('return !!document.querySelector(\'[data-testid="desktop-screen"]\');', 'the page', allowFor(30000));
  await writeVaults(caller(page), VAULTS);
  const name = await reload(page);
  const vault = VAULTS.find((v) => v.name === name);
  assert.ok(vault, `the unlock screen names a vault of the copy: ${name}`);
  const at = {
    unlock: await screenPoint(page, UNLOCK, 'the Unlock button'),
    field: await screenPoint(page, `return document.querySelector('${FIELD}');`, 'the password field'),
    choice: Object.fromEntries(await Promise.all(VAULTS.map(async (v) => [v.name, await screenPoint(page, choiceOf(v), v.name)]))),
  };
  await page.focus();
  await typeKeys(vault.password);
  await xdotool('key', 'Return');
  assert.equal(await outcome(page), null, 'the first unlock');
  return { page, at, vault };
}

// Runs the tries, each on its own page, printing each as it goes (a run cut short shows how far it
// came); every one must open the vault its password was typed for, with no wrong try counted.
async function everyTry(t, what, tries, attempt) {
  const failures = [];
  for (const [moment, finish] of tries) {
    const tried = await attempt(moment, finish);
    const line = `${what}, ${finish} at ${moment} ms: ${tried.failure ?? 'opened'} (typing began ${Math.round(tried.typed)} ms after, the screen showed at ${tried.shown})`;
    console.log(line);
    if (tried.failure !== null) failures.push(line);
  }
  t.diagnostic(`${what}: ${tries.length} tries, ${failures.length} failed`);
  assert.deepEqual(failures, [], `tries ${what} that did not open the vault at once`);
}

/**
 * Tries after locks of the open vault: by Ctrl+L, or by the session's lock signal (`signal`), with
 * the program left alone or kept short of processor time (`starved`). `tries` lists [moment, finish].
 */
export async function afterLocks(t, { tries, signal = false, starved = false, ibus = null }) {
  const home = freshHome(t);
  if (ibus) await typeThroughIbus(t, home, ibus);
  let services = null;
  if (signal) {
    home.env.DBUS_SYSTEM_BUS_ADDRESS = await startSystemBus(t);
    services = await startLockServices(t, home.env);
  }
  const started = await programWithVaults(t, { home, env: {} });
  const { page, at } = started;
  let { vault } = started;
  const what = `after ${signal ? 'the session lock' : 'Ctrl+L'}${starved ? ', the program short of processor time' : ''}${ibus ? ', through IBus' : ''}`;

  await everyTry(t, what, tries, async (moment, finish) => {
    await page.waitFor(`return !!document.querySelector('${OPEN}');`, 'the open vault', allowFor(30000));
    const seen = frames(page).length;
    await page.focus();
    if (finish === 'click') await moveTo(at.unlock);
    const fed = starved ? starve(page.app.child.pid, { stopMs: 250, runMs: 10 }) : null;
    const from = now();
    let typed;
    let typedFor;
    try {
      if (signal) await services.send('session-lock');
      else await xdotool('key', '--clearmodifiers', 'ctrl+l');
      await until(from + moment);
      typed = now() - from;
      typedFor = await FINISH[finish](vault, at, page);
      if (fed) await sleep(STARVED_AFTER_MS);
    } finally {
      await fed?.();
    }
    const failure = await outcome(page);
    const shown = frames(page)[seen];
    await expectNoExtraContentProcess(page);
    vault = failure === null ? typedFor : await openShownVault(page);
    return { failure, typed, shown: shown === undefined ? 'never' : `${Math.round(shown - from)} ms` };
  });
}

// The session bus gives the application's name free a moment after its program has gone; a program
// started before then would hand over to the one that went.
async function nameFreed() {
  const owned = () =>
    run('dbus-send', ['--session', '--print-reply', '--dest=org.freedesktop.DBus', '/org/freedesktop/DBus',
      'org.freedesktop.DBus.NameHasOwner', 'string:app.bryndlemar']).then(({ stdout }) => stdout.includes('true'));
  await waitUntil(async () => !(await owned()), { what: 'the application name to be free', intervalMs: 20 });
}

/**
 * Tries at starts of the program: the moments count from its window showing, long before the page
 * does. The vault shown is the one opened last.
 */
export async function afterStarts(t, { tries, ibus = null }) {
  const home = freshHome(t);
  if (ibus) await typeThroughIbus(t, home, ibus);
  const first = await programWithVaults(t, { home, env: {} });
  const { at } = first;
  let { vault } = first;
  first.page.app.child.kill('SIGKILL');
  await first.page.app.exit;

  await everyTry(t, `at a start${ibus ? ', through IBus' : ''}`, tries, async (moment, finish) => {
    await nameFreed();
    let from = 0;
    let typed = 0;
    let typedFor = vault;
    const page = await startDirect(t, {
      home,
      env: FRAMES,
      async onWindow(app) {
        from = now();
        await xdotool('windowfocus', '--sync', await programWindow(app));
        await until(from + moment);
        typed = now() - from;
        typedFor = await FINISH[finish](vault, at, null);
      },
    });
    const failure = await outcome(page);
    const shown = frames(page)[0];
    if (failure === null) vault = typedFor;
    else vault = await openShownVault(page);
    page.app.child.kill('SIGKILL');
    await page.app.exit;
    return { failure, typed, shown: shown === undefined ? 'never' : `${Math.round(shown - from)} ms` };
  });
}

/**
 * Text typed blind `moment` ms after Ctrl+L reaches the fresh page's field exactly, read once the page
 * took input: `keys` is the text xdotool types, then the key names it presses (dead keys, which it
 * cannot type as text), and `expected` what the field must hold. `layout` is the X keyboard layout.
 */
export async function typedBlind(t, { keys, expected, moment = 200, tries = 4, ibus = null, layout = null }) {
  const home = freshHome(t);
  if (ibus) await typeThroughIbus(t, home, { ...ibus, layout });
  else if (layout) await keyboardLayout(t, layout);
  const { page } = await programWithVaults(t, { home, env: {} });
  const typed = [];
  for (let attempt = 0; attempt < tries; attempt++) {
    await page.waitFor(`return !!document.querySelector('${OPEN}');`, 'the open vault', allowFor(30000));
    await page.focus();
    const from = now();
    await xdotool('key', '--clearmodifiers', 'ctrl+l');
    await until(from + moment);
    await typeKeys(keys.text);
    if (keys.then?.length) await xdotool('key', '--delay', '20', ...keys.then);
    const value = await page
      .waitFor(
        `const value = document.querySelector('${FIELD}')?.value; return ${PAGE_TAKES_INPUT} && value === ${JSON.stringify(expected)} ? value : null;`,
        'the typed text',
        allowFor(15000),
      )
      .catch(() => page.eval(`return document.querySelector('${FIELD}')?.value ?? null;`));
    typed.push(value);
    await openShownVault(page);
  }
  t.diagnostic(`typed ${moment} ms after Ctrl+L: ${JSON.stringify(typed)}`);
  assert.deepEqual(typed, Array(tries).fill(expected), 'what reached the field');
}
