// Locks sent to a program started with startDirect (direct.mjs) and what must follow each: the
// unlock screen of a fresh page, from which the vault opens with real keys.
import { execFile } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { promisify } from 'node:util';

import { startLockServices, startSystemBus } from './buses.mjs';
import { caller, expectNoExtraContentProcess, startDirect } from './direct.mjs';
import { waitForPageShown } from './frames.mjs';
import { freshHome, paths, sleep, waitUntil } from './harness.mjs';
import { writeVaults } from './vault.mjs';

const PASSWORD = 'right password';
export const FIELD = 'input[aria-label="Master password"]';
const LOCK_BUTTON = '[role="button"][aria-label^="Lock"]';

// One vault in the program's copy, and the page loaded again to show its unlock screen.
export async function addVault(page) {
  await page.waitFor('return !!document.querySelector(\'[data-testid="desktop-screen"]\');', 'the page');
  await writeVaults(caller(page), [{ name: 'Home', password: PASSWORD }]);
  await page.eval('window.__before = true; setTimeout(() => location.reload(), 50); return 1;');
  await page.waitFor(`return !window.__before && document.activeElement === document.querySelector('${FIELD}');`, 'the unlock screen');
}

// The unlock screen of a page whose load began after since() (the wall clock just before the last
// lock the program took was sent), so of no page a lock replaced: its password field focused, out
// from under the host's cover, and beside it no content process but the prepared view's.
export async function expectUnlockScreen(page, since, what) {
  await waitUntil(
    async () => {
      try {
        return await page.eval(
          `return performance.timeOrigin > ${since()} && document.activeElement === document.querySelector('${FIELD}');`,
          { timeoutMs: 2000 },
        );
      } catch {
        return false;
      }
    },
    { what: `the unlock screen ${what}`, timeoutMs: 30000 },
  );
  await waitForPageShown(page);
  await expectNoExtraContentProcess(page, what);
}

// The password typed and Enter pressed, with real keys, into the focused field.
export async function unlock(page, what) {
  await page.type(PASSWORD);
  await page.key('Return');
  await page.waitFor(`return !!document.querySelector('${LOCK_BUTTON}');`, `the open vault ${what}`, 30000);
}

// A while after each page has loaded the program prepares a view for the next lock.
export const prepared = (page) =>
  waitUntil(async () => (await page.contentProcesses()).length === 2, { what: 'the prepared view', timeoutMs: 30000 });

export async function quit(page) {
  page.send('menu quit');
  await page.app.exit;
}

// What the program logs as it takes a lock: the event it sends the page after a lock of the
// session, and the one it sends with a lock from a menu (Ctrl+L among them).
export const lockEvents = (page) => page.events().filter((line) => line.startsWith('lock-now')).length;
export const menuLocks = (page) => page.events().filter((line) => line === 'desktop-menu "lock"').length;

// Sends a series' locks once the program has taken every lock of the session. Gives since(): the
// wall clock just before the last lock the program has taken so far was sent. The presses of
// Ctrl+L it takes are the first ones, up to the fresh page that disables the Lock item.
async function lockSeries(page, services, series) {
  const sends = [];
  let at = 0;
  for (let i = 0; i < series.length; i += 2) {
    if (i > 0) at += series[i - 1];
    if (sends.at(-1)?.at !== at) sends.push({ at, keys: 0, sessions: 0 });
    sends.at(-1)[series[i] === 'key' ? 'keys' : 'sessions'] += 1;
  }
  const menuBefore = menuLocks(page);
  const sessionLocks = lockEvents(page) + sends.reduce((sum, send) => sum + send.sessions, 0);
  const started = Date.now();
  for (const send of sends) {
    await sleep(started + send.at - Date.now());
    send.sentAt = Date.now();
    const sending = [];
    if (send.keys) sending.push(page.key(...Array(send.keys).fill('ctrl+l')));
    for (let i = 0; i < send.sessions; i++) sending.push(services.send('session-lock'));
    await Promise.all(sending);
  }
  await waitUntil(() => lockEvents(page) === sessionLocks, { what: 'the session locks to be taken', timeoutMs: 30000 });
  return () => {
    let keysTaken = menuLocks(page) - menuBefore;
    let since = 0;
    for (const { sentAt, keys, sessions } of sends) {
      if (sessions > 0 || (keys > 0 && keysTaken > 0)) since = sentAt;
      keysTaken -= keys;
    }
    return since;
  };
}

/**
 * Each series is a lock, then a gap in milliseconds and the next lock, and so on; locks with no gap
 * between them are sent at once (two presses of Ctrl+L as one xdotool call, 12 ms apart). Ctrl+L
 * ("key") locks only while the open vault has the Lock item enabled, which a fresh page disables as
 * it commits; the session's lock ("session") locks whatever the page shows. Runs the series one
 * after the other on one program, each from the open vault with a prepared view waiting; the screen
 * after the last series' locks goes to test-output/e2e/<shot>.png.
 */
export async function runSeries(t, seriesList, shot) {
  const home = freshHome(t);
  home.env.DBUS_SYSTEM_BUS_ADDRESS = await startSystemBus(t);
  const services = await startLockServices(t, home.env);
  const page = await startDirect(t, { home });
  await addVault(page);
  await unlock(page, 'at first');
  for (const [index, series] of seriesList.entries()) {
    const what = `after ${series.join(' ')} (series ${index + 1})`;
    await prepared(page);
    const since = await lockSeries(page, services, series);
    await expectUnlockScreen(page, since, what);
    if (index === seriesList.length - 1) {
      mkdirSync(paths.output, { recursive: true });
      await promisify(execFile)('import', ['-window', 'root', join(paths.output, `${shot}.png`)]);
    }
    await unlock(page, what);
  }
}
