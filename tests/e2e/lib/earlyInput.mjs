// What the early-input tests share. After a lock or a start, the unlock screen takes the user's
// keys and clicks from its first frame on: the master password typed and Unlock clicked, or typed
// and Enter pressed, at each moment from 0.1 to 3 s, five times, opens the vault with no wrong try
// counted; a click on the other vault's choice at each of those moments chooses it, and the vault
// chosen last opens with its password. Real keys and clicks, without WebDriver, whose session ends
// with the page at a lock.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';

import { caller, expectNoExtraContentProcess, startDirect } from './direct.mjs';
import { freshHome, sleep, waitUntil } from './harness.mjs';
import { screenPoint } from './pointer.mjs';
import { starve } from './steadiness.mjs';
import { writeVaults } from './vault.mjs';

const run = promisify(execFile);
const MOMENTS_MS = [100, 300, 600, 1000, 1500, 2000, 3000];
const TRIES = 5;
// Tries with the program starved, and how long it stays starved after the click: long enough that
// the page takes the last key after the click, several seconds after it was typed.
const STARVED_TRIES = 3;
const STARVED_AFTER_MS = 3000;
const VAULTS = [
  { name: 'Sync vault', password: 'sync password' },
  { name: 'Family vault', password: 'family password' },
];
const FIELD = 'input[aria-label="Master password"]';
const LOCK_BUTTON = '[role="button"][aria-label="Lock. Shortcut: Control or Command L"]';
const LOCKOUT_KEY = 'bryndlemar_lockout_state';
// Every page's first frame with the host's cover down, as "first-frame <monotonic µs>".
const FRAMES = { BRYNDLEMAR_TEST_FIRST_FRAME: 'each' };

// Milliseconds on CLOCK_MONOTONIC, the clock of the program's first-frame lines.
const now = () => Number(process.hrtime.bigint() / 1000n) / 1000;

const frames = (page) => [...page.app.output().stdout.matchAll(/^first-frame (\d+)$/gm)].map(([, at]) => Number(at) / 1000);

// The first frame after the `seen` ones: the unlock screen is in the window, with its field focused.
async function shownAfter(page, seen) {
  const at = await waitUntil(() => frames(page)[seen] ?? null, { timeoutMs: 30000, what: 'the unlock screen in the window', intervalMs: 5 });
  await page.waitFor(`return document.activeElement === document.querySelector('${FIELD}');`, 'the focused password field');
  const name = await page.eval('return document.querySelector("[role=heading]")?.textContent ?? null;');
  const vault = VAULTS.find((v) => v.name === name);
  assert.ok(vault, `the unlock screen names a vault of the copy: ${name}`);
  return { at, vault };
}

const xdotool = (...args) => run('xdotool', args);
// A fast typist's keys.
const typeKeys = (text) => xdotool('type', '--delay', '20', text);
// Waiting for the pointer to move (--sync) would wait for good when it is there already.
const moveTo = async ([x, y]) => {
  const { stdout } = await xdotool('getmouselocation', '--shell');
  const at = (key) => Number(new RegExp(`^${key}=(-?\\d+)`, 'm').exec(stdout)?.[1]);
  if (at('X') !== x || at('Y') !== y) await xdotool('mousemove', '--sync', String(x), String(y));
};
const until = (at) => sleep(Math.max(0, at - now()));
// The least time a hand takes from the last key to a click.
const HAND_MS = 300;
const UNLOCK = "return [...document.querySelectorAll('[role=button]')].find((b) => b.getAttribute('aria-label') === 'Unlock');";
const choiceOf = (vault) => `return [...document.querySelectorAll('[role=radio]')].find((r) => r.textContent === ${JSON.stringify(vault.name)});`;

/** What the user does on the unlock screen, each the subject of its own tests. */
export const UNLOCK_CLICKED = 'the password typed and Unlock clicked';
export const ENTER_PRESSED = 'the password typed and Enter pressed';
export const VAULT_CHOSEN = "another vault's choice clicked";

// Each action acts on one page at the moments given, counted from `from` (a lock, the screen of a
// start), on the unlock screen of the vault shown, and ends with the unlock. It gives how long after
// `from` it acted each time, and what of it went wrong on the way; a vault other than the one whose
// password was given would count a wrong try.
const ACTIONS = {
  [UNLOCK_CLICKED]: {
    perPage: 1,
    async act(page, from, [moment], shown) {
      await moveTo(await screenPoint(page, UNLOCK, 'the Unlock button'));
      await typeKeys(shown.password);
      await until(Math.max(from + moment, now() + HAND_MS));
      const acted = now() - from;
      await xdotool('click', '1');
      return { acted: [acted], lost: [] };
    },
  },
  [ENTER_PRESSED]: {
    perPage: 1,
    async act(page, from, [moment], shown) {
      await typeKeys(shown.password);
      await until(from + moment);
      const acted = now() - from;
      await xdotool('key', 'Return');
      return { acted: [acted], lost: [] };
    },
  },
  // A choice leaves the page on the unlock screen: one page takes the choices at every moment, each
  // of the other vault, and then opens the vault chosen last.
  [VAULT_CHOSEN]: {
    perPage: MOMENTS_MS.length,
    async act(page, from, moments, shown) {
      const field = await screenPoint(page, `return document.querySelector('${FIELD}');`, 'the password field');
      let chosen = shown;
      const acted = [];
      const lost = [];
      for (const moment of moments) {
        const other = VAULTS.find((v) => v !== chosen);
        await moveTo(await screenPoint(page, choiceOf(other), other.name));
        await until(from + moment);
        acted.push(now() - from);
        await xdotool('click', '1');
        const took = await page
          .waitFor(`return document.querySelector('[role=radio][aria-checked=true]')?.textContent === ${JSON.stringify(other.name)};`, `the choice of ${other.name}`, 10000)
          .then(() => true, () => false);
        if (took) chosen = other;
        else lost.push(`the choice at ${moment} ms (${Math.round(acted.at(-1))} ms) was lost`);
      }
      // The clicks took the focus to the choices: back into the field, and once its caret shows, the keys.
      await moveTo(field);
      await xdotool('click', '1');
      await page.waitFor(`return document.activeElement === document.querySelector('${FIELD}');`, 'the focused password field');
      await typeKeys(chosen.password);
      await xdotool('key', 'Return');
      return { acted, lost };
    },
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
    { timeoutMs: 20000, what: 'the vault to open' },
  ).catch(() => ({ nothing: true }));
  const lockout = await page.eval(`return localStorage.getItem('${LOCKOUT_KEY}');`);
  if (found.open && lockout === null) return null;
  if (found.wrong) return found.wrong;
  if (found.nothing) return 'the vault did not open';
  return `a wrong try was counted: ${lockout}`;
}

// Lets nothing of a failed try weigh on the next: no stored count of wrong tries.
const forgetTries = (page) => page.eval(`localStorage.removeItem('${LOCKOUT_KEY}'); return 1;`);

// The two vaults in the copy, and the program showing the unlock screen of the newest.
async function programWithVaults(t, home) {
  const page = await startDirect(t, { home, env: FRAMES });
  // As long as the unlock screen may take after a start on a busy machine (shownAfter).
  await page.waitFor('return !!document.querySelector(\'[data-testid="desktop-screen"]\');', 'the page', 30000);
  await writeVaults(caller(page), VAULTS);
  const seen = frames(page).length;
  await page.eval('setTimeout(() => location.reload(), 50); return 1;');
  return { page, shown: await shownAfter(page, seen) };
}

// The action at every moment, TRIES times, on as many pages as it needs; `onPage` gets a fresh
// page, makes the try on it and gives how it went. The vault must open every time, with no wrong try
// counted.
async function everyMoment(t, where, what, onPage) {
  const { perPage, act } = ACTIONS[what];
  const pages = perPage === 1 ? MOMENTS_MS.flatMap((moment) => Array(TRIES).fill([moment])) : Array(TRIES).fill(MOMENTS_MS);
  const failures = [];
  const acted = [];
  for (const moments of pages) {
    const tried = await onPage((page, from, shown) => act(page, from, moments, shown));
    acted.push(...tried.acted);
    const at = `${what} at ${moments.join(', ')} ms (${tried.timing})`;
    // Printed as it goes, so that a run cut short shows how far it came.
    console.log(`${at}: ${[...tried.lost, tried.failure ?? 'opened'].join('; ')}`);
    for (const lost of tried.lost) failures.push(`${at}: ${lost}`);
    if (tried.failure !== null) failures.push(`${at}: ${tried.failure}`);
  }
  t.diagnostic(
    `${what} ${where}: ${MOMENTS_MS.length * TRIES} times on ${pages.length} pages, ${failures.length} failed;` +
      ` acted ${Math.round(Math.min(...acted))} to ${Math.round(Math.max(...acted))} ms after it`,
  );
  assert.deepEqual(failures, [], `tries ${where} that did not open the vault at once`);
}

// Opens the vault the screen shows with its password and Enter once the page has all the keys, in
// a page loaded again: the way back from a failed try, whichever the page's state.
async function openShownVault(page) {
  for (let attempt = 1; attempt <= 5; attempt++) {
    await forgetTries(page);
    const seen = frames(page).length;
    await page.eval('setTimeout(() => location.reload(), 50); return 1;');
    const { vault } = await shownAfter(page, seen);
    await page.focus();
    await typeKeys(vault.password);
    const typed = await page
      .waitFor(`return document.querySelector('${FIELD}')?.value.length === ${vault.password.length};`, 'the typed password', 10000)
      .then(() => true, () => false);
    if (!typed) continue;
    await xdotool('key', 'Return');
    if ((await outcome(page)) === null) return;
  }
  throw new Error('the vault did not open again after a failed try');
}

// The session bus gives the application's name free a moment after its program has gone; a program
// started before then would hand over to the one that went.
async function nameFreed() {
  const owned = () =>
    run('dbus-send', ['--session', '--print-reply', '--dest=org.freedesktop.DBus', '/org/freedesktop/DBus',
      'org.freedesktop.DBus.NameHasOwner', 'string:app.bryndlemar']).then(({ stdout }) => stdout.includes('true'));
  await waitUntil(async () => !(await owned()), { what: 'the application name to be free', intervalMs: 20 });
}

/** Each page comes with a lock of the open vault by Ctrl+L; the moments count from the key. */
export async function afterLocks(t, what) {
  const { page, shown: first } = await programWithVaults(t, freshHome(t));
  await page.focus();
  await typeKeys(first.vault.password);
  await xdotool('key', 'Return');

  await everyMoment(t, 'after a lock', what, async (act) => {
    // The menu's Lock acts once the browser shows.
    await page.waitFor(`return !!document.querySelector('${LOCK_BUTTON}');`, 'the open vault', 30000);
    const seen = frames(page).length;
    await page.focus();
    const from = now();
    await xdotool('key', '--clearmodifiers', 'ctrl+l');
    const { at, vault } = await shownAfter(page, seen);
    const { acted, lost } = await act(page, from, vault);
    const failure = await outcome(page);
    await expectNoExtraContentProcess(page);
    // The menu's Lock waits for an open vault.
    if (failure !== null) await openShownVault(page);
    const timing = `${acted.map(Math.round).join(', ')} ms after the lock, the screen at ${Math.round(at - from)} ms`;
    return { failure, lost, acted, timing };
  });
}

/**
 * Each page comes with a start of the program. The moments count from the unlock screen's first
 * frame: the start itself takes a while, more on a busy machine, and the page's first screen is the
 * one to take the input.
 */
export async function afterStarts(t, what) {
  const home = freshHome(t);
  const { page: writer } = await programWithVaults(t, home);
  writer.app.child.kill('SIGKILL');
  await writer.app.exit;

  await everyMoment(t, 'after a start', what, async (act) => {
    await nameFreed();
    const started = now();
    const page = await startDirect(t, { home, env: FRAMES });
    const { at, vault } = await shownAfter(page, 0);
    await page.focus();
    const { acted, lost } = await act(page, at, vault);
    const failure = await outcome(page);
    if (failure !== null) await forgetTries(page);
    page.app.child.kill('SIGKILL');
    await page.app.exit;
    const timing = `${acted.map(Math.round).join(', ')} ms after the screen showed, ${Math.round(at - started)} ms after the start`;
    return { failure, lost, acted, timing };
  });
}

/**
 * The program's own process kept short of processor time, as on a machine with far more work than
 * cores, while the password is typed and Unlock clicked at once: it hands the page one key at a
 * time, each after the page has taken the last, and the click on a path of its own; the page takes
 * the last keys long after the click. The vault still opens with no wrong try. Each try comes after
 * a lock.
 */
export async function whileStarved(t) {
  const { page, shown: first } = await programWithVaults(t, freshHome(t));
  let vault = first.vault;
  const failures = [];
  for (let attempt = 1; attempt <= STARVED_TRIES; attempt++) {
    await page.focus();
    await moveTo(await screenPoint(page, UNLOCK, 'the Unlock button'));
    const fed = starve(page.app.child.pid, { stopMs: 250, runMs: 10 });
    try {
      await typeKeys(vault.password);
      await xdotool('click', '1');
      await sleep(STARVED_AFTER_MS);
    } finally {
      await fed();
    }
    const failure = await outcome(page);
    console.log(`starved try ${attempt}: ${failure ?? 'opened'}`);
    if (failure !== null) {
      failures.push(`try ${attempt}: ${failure}`);
      await openShownVault(page);
    }
    await page.waitFor(`return !!document.querySelector('${LOCK_BUTTON}');`, 'the open vault', 30000);
    const seen = frames(page).length;
    await page.focus();
    await xdotool('key', '--clearmodifiers', 'ctrl+l');
    ({ vault } = await shownAfter(page, seen));
  }
  assert.deepEqual(failures, [], 'tries on a starved page that did not open the vault at once');
}
