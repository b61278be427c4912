// e2e: long
// Three locks in a row, Ctrl+L with the session's lock at the same moment, a lock just after the
// start and one just after an unlock: whatever their number and timing, the window ends on the
// unlock screen with its password field focused, and the vault opens from it with real keys (two
// locks at a time: lock-twice.test.mjs). These run without WebDriver, whose session ends with the
// content process.
import { appendFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import { startDirect } from './lib/direct.mjs';
import { freshHome, sleep, waitForControl, waitUntil } from './lib/harness.mjs';
import { FIELD, addVault, expectUnlockScreen, menuLocks, quit, runSeries, unlock } from './lib/locking.mjs';

test('three locks in a row, and Ctrl+L with the session lock at once, end on the unlock screen, from which the vault opens', async (t) => {
  await runSeries(t, [
    ['key', 0, 'key', 0, 'key'],
    ['key', 150, 'session', 600, 'key'],
    ['key', 600, 'key', 150, 'session'],
    ['key', 0, 'session', 1500, 'session'],
    ['key', 1500, 'session', 600, 'key'],
    ...[0, 1, 2, 3, 4].map((round) => (round % 2 ? ['session', 0, 'key'] : ['key', 0, 'session'])),
  ], 'lock-repeat');
});

test('a lock within the first second after the start or after an unlock ends on the unlock screen', async (t) => {
  const home = freshHome(t);
  const first = await startDirect(t, { home });
  await addVault(first);
  await quit(first);

  // From the tray, whose Lock now the program takes whatever the page shows.
  for (const delay of [0, 200, 400, 600, 800]) {
    rmSync(join(home.home, 'events.log'), { force: true });
    const started = Date.now();
    let lockedAt = 0;
    const page = await startDirect(t, {
      home,
      onWindow: async (app) => {
        await waitForControl(app.child);
        await sleep(delay);
        lockedAt = Date.now() - started;
        appendFileSync(join(home.home, 'control'), 'menu tray-lock\n');
        app.child.kill('SIGUSR2');
      },
    });
    const what = `after a lock ${lockedAt} ms after the start`;
    await waitUntil(() => menuLocks(page) === 1, { what: 'the lock from the tray' });
    await expectUnlockScreen(page, () => 0, what);
    await unlock(page, what);
    await quit(page);
  }

  // By Ctrl+L, as soon as the open vault enables the Lock item and a little later.
  rmSync(join(home.home, 'events.log'), { force: true });
  const page = await startDirect(t, { home });
  await page.waitFor(`return document.activeElement === document.querySelector('${FIELD}');`, 'the unlock screen');
  for (const [round, delay] of [0, 200, 400, 700, 1000].entries()) {
    await unlock(page, `before the lock ${delay} ms after it`);
    await waitUntil(async () => (await page.menuState()).lock, { what: 'the Lock item' });
    await sleep(delay);
    const sentAt = Date.now();
    await page.key('ctrl+l');
    await waitUntil(() => menuLocks(page) === round + 1, { what: 'the lock' });
    await expectUnlockScreen(page, () => sentAt, `after a lock ${delay} ms after the vault opened`);
  }
  await unlock(page, 'at last');
});
