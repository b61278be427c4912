// The first screens a user meets, in the real window: setup without a vault, the unlock screen
// for a vault of the desktop copy, its lockout across a restart, and light and dark looks.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { freshHome, saveScreenshot, waitUntil, withSession } from './lib/harness.mjs';
import { post } from './lib/page.mjs';
import { vaultRow, vaultStatements } from './lib/vault.mjs';

const ENTER = '\uE007';
const PASSWORD_FIELD = 'input[aria-label="Master password"]';
// Writes the vault through an import session, as an import does. The page reads the vault list when
// it loads, so a test starts the program again on the same home afterwards.
async function writeVault(session, row) {
  assert.deepEqual(await post(session, 'db_import_begin', { snapshotFor: null }), { ok: null });
  for (const [sql, params] of vaultStatements(row)) {
    const result = await post(session, 'db_run', { sql, params });
    assert.ok(result.ok, JSON.stringify(result));
  }
  assert.equal(typeof (await post(session, 'db_import_commit')).ok?.stamp, 'string');
}

function seedVault(t, home, row) {
  return withSession(
    t,
    async (session) => {
      await session.waitFor('[data-testid="desktop-screen"]');
      await writeVault(session, row);
    },
    { home },
  );
}

const alertText = (session) =>
  session.execute('const a = document.querySelector("[role=alert]"); return a ? a.textContent : null;');

async function submitPassword(session, password, expected) {
  await session.type(await session.waitFor(PASSWORD_FIELD), password + ENTER);
  return waitUntil(async () => {
    const text = await alertText(session);
    return text !== null && expected.test(text) ? text : null;
  }, { timeoutMs: 20000, what: `the text ${expected}` });
}

// Locking replaces the page's content process, which ends a WebDriver session: lock-page.test.mjs
// follows the vault from here without one.
test('the master password opens the vault', async (t) => {
  const home = freshHome(t);
  await seedVault(t, home, vaultRow('Home', 'right password'));
  await withSession(t, async (session) => {
    await session.waitFor(PASSWORD_FIELD);
    assert.equal(await session.text(await session.find('[role="heading"]')), 'Home');
    assert.equal(await session.execute('return document.activeElement?.getAttribute("aria-label")'), 'Master password');
    await saveScreenshot(session, 'unlock-light');

    await session.type(await session.find(PASSWORD_FIELD), 'right password' + ENTER);
    await session.waitFor('[role="button"][aria-label="Lock. Shortcut: Control or Command L"]', 20000);
    const headings = await session.execute('return [...document.querySelectorAll("[role=heading]")].map((h) => h.textContent);');
    assert.ok(headings.includes('Home'), `the open vault is named: ${headings}`);
    await saveScreenshot(session, 'unlocked');
  }, { home });
});

test('wrong passwords lead to a wait that a restart of the program does not end', async (t) => {
  const home = freshHome(t);
  await seedVault(t, home, vaultRow('Home', 'right password'));
  await withSession(
    t,
    async (session) => {
      await submitPassword(session, 'wrong', /^That password isn't right\. 2 tries before a short wait\.$/);
      await submitPassword(session, 'wrong', /^That password isn't right\. 1 try before a short wait\.$/);
      const waitText = await submitPassword(session, 'wrong', /^Too many tries\. Try again in \d+ seconds\.$/);
      assert.ok(Number(/in (\d+) seconds/.exec(waitText)[1]) <= 30);
      const stored = JSON.parse(await session.execute('return localStorage.getItem("bryndlemar_lockout_state")'));
      assert.equal(stored.attempts, 3);
      assert.deepEqual(Object.keys(stored), ['attempts', 'until']);
      assert.equal(await session.execute(`return document.querySelector('${PASSWORD_FIELD}').readOnly`), true);
      await saveScreenshot(session, 'unlock-lockout');
    },
    { home },
  );
  await withSession(
    t,
    async (session) => {
      await session.waitFor(PASSWORD_FIELD);
      const text = await waitUntil(() => alertText(session), { what: 'the wait after the restart' });
      const seconds = Number(/^Too many tries\. Try again in (\d+) seconds\.$/.exec(text)?.[1]);
      assert.ok(seconds > 0 && seconds <= 30, text);
    },
    { home },
  );
});

test('the dark appearance follows the system', async (t) => {
  const home = freshHome(t);
  home.env.GTK_THEME = 'Adwaita:dark';
  await withSession(
    t,
    async (session) => {
      await session.waitFor('[data-testid="desktop-screen"]');
      assert.equal(await session.execute('return matchMedia("(prefers-color-scheme: dark)").matches'), true);
      await saveScreenshot(session, 'setup-dark');
      await writeVault(session, vaultRow('Home', 'right password'));
    },
    { home },
  );
  await withSession(
    t,
    async (session) => {
      await session.waitFor(PASSWORD_FIELD);
      const background = await session.execute(
        'return getComputedStyle(document.querySelector("[data-testid=desktop-screen]")).backgroundColor',
      );
      assert.equal(background, 'rgb(15, 20, 32)');
      await saveScreenshot(session, 'unlock-dark');
    },
    { home },
  );
});
