// The view that waits for the next lock, and the views locks leave behind: its empty document is
// held to the page's content security policy, and twenty locks, each putting a prepared view in
// service, leave no more memory behind than two. These run without WebDriver, whose session ends
// with the content process.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { startLockServices, startSystemBus } from './lib/buses.mjs';
import { startDirect } from './lib/direct.mjs';
import { freshHome, waitUntil } from './lib/harness.mjs';
import { addVault, expectUnlockScreen, lockEvents, prepared } from './lib/locking.mjs';
import { programAnonymous, settledProgramResident } from './lib/steadiness.mjs';

test("the prepared view's empty document refuses eval and inline scripts, as the page's own does", async (t) => {
  const page = await startDirect(t);
  await page.waitFor('return !!document.querySelector(\'[data-testid="desktop-screen"]\');', 'the page');
  const origin = await page.eval('return location.origin;');
  await waitUntil(
    async () => {
      try {
        // Until its empty document commits, the view shows the blank one every new view starts with.
        return (await page.eval(`return location.origin === ${JSON.stringify(origin)} && document.readyState === "complete";`, { view: 'ready', timeoutMs: 2000 })) === true;
      } catch {
        return false;
      }
    },
    { what: 'the prepared view', timeoutMs: 30000 },
  );
  const probe = `
    const refused = {};
    try { eval('1'); refused.eval = false; } catch (e) { refused.eval = e.name; }
    window.__inlineRan = false;
    const script = document.createElement('script');
    script.textContent = 'window.__inlineRan = true;';
    (document.head ?? document.documentElement).append(script);
    refused.inline = !window.__inlineRan;
    return refused;`;
  assert.deepEqual(await page.eval(probe), { eval: 'EvalError', inline: true }, "the page's document");
  assert.deepEqual(await page.eval(probe, { view: 'ready' }), { eval: 'EvalError', inline: true }, "the prepared view's document");
});

test('twenty locks leave no more memory behind than two', async (t) => {
  const home = freshHome(t);
  home.env.DBUS_SYSTEM_BUS_ADDRESS = await startSystemBus(t);
  const services = await startLockServices(t, home.env);
  const page = await startDirect(t, { home });
  await addVault(page);
  const pid = page.app.child.pid;
  // The session's lock, which the program takes on the unlock screen too; each finds a prepared
  // view and puts it in service.
  const lock = async (number) => {
    await prepared(page);
    const sentAt = Date.now();
    await services.send('session-lock');
    await waitUntil(() => lockEvents(page) === number, { what: `lock ${number}`, timeoutMs: 30000 });
    await expectUnlockScreen(page, () => sentAt, `after lock ${number}`);
  };
  // Once the next prepared view has loaded and the processes' own memory has stopped moving: the
  // prepared view's process still grows for a while after it starts.
  const settled = async () => {
    await prepared(page);
    return settledProgramResident(pid, { read: programAnonymous });
  };

  for (let number = 1; number <= 2; number++) await lock(number);
  const afterTwo = await settled();
  for (let number = 3; number <= 20; number++) await lock(number);
  const afterTwenty = await settled();
  const MiB = 1024 * 1024;
  t.diagnostic(`the processes' own memory after 2 locks ${(afterTwo / MiB).toFixed(1)} MiB, after 20 ${(afterTwenty / MiB).toFixed(1)} MiB`);
  assert.ok(afterTwenty - afterTwo <= 8 * MiB, `${((afterTwenty - afterTwo) / MiB).toFixed(1)} MiB more after 20 locks than after 2`);
});
