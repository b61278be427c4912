// e2e: long
// Lock signals from the desktop's services: sleep, the session's lock and the screen savers each
// make the host clean up and tell the page; the same signals from anyone else change nothing.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { promisify } from 'node:util';

import { startLockServices, startSystemBus, watchLockSetup } from './lib/buses.mjs';
import { caller, expectNoExtraContentProcess, startDirect } from './lib/direct.mjs';
import { allowFor, freshHome, sleep, waitUntil } from './lib/harness.mjs';
import { findInMemory } from './lib/memory.mjs';

const run = promisify(execFile);

async function clipboard() {
  try {
    return (await run('xclip', ['-selection', 'clipboard', '-o'])).stdout;
  } catch {
    return null;
  }
}

// Each lock replaces the page's content process, which would end a WebDriver session: these run
// without one.
test('lock signals from the services lock; the same from an impostor do not', async (t) => {
  const home = freshHome(t);
  home.env.DBUS_SYSTEM_BUS_ADDRESS = await startSystemBus(t);
  const services = await startLockServices(t, home.env);
  const impostor = await startLockServices(t, home.env, { impostor: true });
  const setup = await watchLockSetup(t, home.env);
  const page = await startDirect(t, { home });
  const ready = () => page.waitFor('return !!document.querySelector(\'[data-testid="desktop-screen"]\');', 'the page');
  const call = caller(page);
  const locks = () => page.events().filter((l) => l.startsWith('lock-now'));

  await ready();
  await setup.ready();

  for (const signal of ['sleep true', 'session-lock', 'freedesktop true', 'gnome true']) await impostor.send(signal);
  for (const signal of ['sleep false', 'other-session-lock', 'freedesktop false', 'gnome false']) {
    await services.send(signal);
  }
  await sleep(allowFor(1500));
  assert.deepEqual(locks(), [], 'nothing locks');

  const expected = [];
  for (const [signal, cause] of [['sleep true', 'sleep'], ['session-lock', 'screen-lock'], ['freedesktop true', 'screen-lock'], ['gnome true', 'screen-lock']]) {
    await ready();
    await call('clipboard_write_secret', { text: `secret before ${signal}` });
    mkdirSync(join(home.cacheDir, 'WebKitCache'), { recursive: true });
    writeFileSync(join(home.cacheDir, 'WebKitCache', 'entry'), 'cached page data');
    await services.send(signal);
    expected.push(`lock-now ${JSON.stringify(cause)}`);
    await waitUntil(() => locks().length === expected.length, { what: `the lock for ${signal}` });
    assert.deepEqual(locks(), expected);
    assert.equal(await clipboard(), null, `the clipboard no longer holds the secret after ${signal}`);
    assert.equal(existsSync(join(home.cacheDir, 'WebKitCache')), false, 'the cache is emptied');
    await ready();
    await expectNoExtraContentProcess(page, `after ${signal}`);
  }
});

test('a fresh page replaces the content process, ends an open import and hands the cause over once', async (t) => {
  // A WebDriver session ends with the content process it drives, so this runs without one.
  const page = await startDirect(t);
  await page.waitFor('return !!document.querySelector(\'[data-testid="desktop-screen"]\');', 'the page');
  const call = caller(page);
  const { dataDir } = page.home;

  // A vault copy to protect, and an import half-way.
  await call('db_import_begin');
  await call('db_exec', { sql: 'CREATE TABLE t (x TEXT)' });
  await call('db_import_commit');
  const live = readFileSync(join(dataDir, 'vault.sqlite'));
  await call('db_import_begin');
  await call('db_exec', { sql: "INSERT INTO t VALUES ('half-way')" });
  const staged = await page.eval(
    'const r = await fetch("/__ipc/import_stage_write", { method: "POST", headers: { "content-type": "application/octet-stream", "bd-name": "half.enc", "bd-append": "0" }, body: new Uint8Array([1, 2]) }); return r.status;',
  );
  assert.equal(staged, 200);
  assert.ok(existsSync(join(dataDir, 'vault.sqlite.importing')));
  assert.ok(existsSync(join(dataDir, 'import-files/half.enc')));

  const before = await page.pageProcess();
  await page.eval('window.__old = true; setTimeout(() => window.webkit.messageHandlers.bryndlemar.postMessage({ cmd: "lock_fresh_page", args: JSON.stringify({ cause: "sleep" }) }), 50); return 1;');
  await page.waitFor('return !window.__old && !!document.querySelector(\'[data-testid="desktop-screen"]\');', 'the fresh page');
  assert.notEqual(await page.pageProcess(), before, 'a new content process');
  assert.ok(!(await page.contentProcesses()).includes(before), 'the old one is gone');
  await expectNoExtraContentProcess(page);

  assert.ok(readFileSync(join(dataDir, 'vault.sqlite')).equals(live), 'the live copy is byte-identical');
  assert.equal(existsSync(join(dataDir, 'vault.sqlite.importing')), false);
  assert.equal(existsSync(join(dataDir, 'import-files/half.enc')), false);

  // The fresh page took the cause back as it loaded (lock-page.test.mjs shows it arriving); the
  // host hands it over only once.
  assert.deepEqual(await call('lock_cause_take'), { ok: null });
});

test('a lock leaves no copy of a copied secret in the program but the call WebKit handed over', async (t) => {
  const home = freshHome(t);
  home.env.DBUS_SYSTEM_BUS_ADDRESS = await startSystemBus(t);
  const services = await startLockServices(t, home.env);
  const setup = await watchLockSetup(t, home.env);
  const page = await startDirect(t, { home });
  await page.waitFor('return !!document.querySelector(\'[data-testid="desktop-screen"]\');', 'the page');
  await setup.ready();

  // The page makes each secret up itself, so that it reaches the host through the clipboard
  // command alone; xclip pastes it, as another program would.
  const secrets = [];
  for (const length of [12, 40]) {
    await page.eval(
      `const digits = [...crypto.getRandomValues(new Uint8Array(${length}))].map((b) => "abcdefghijklmnopqrstuvwxyz234567"[b % 32]).join("");` +
        'await window.webkit.messageHandlers.bryndlemar.postMessage({ cmd: "clipboard_write_secret", args: JSON.stringify({ text: digits }) });' +
        'return true;',
    );
    const secret = await clipboard();
    assert.match(secret, new RegExp(`^[a-z2-7]{${length}}$`));
    for (let paste = 0; paste < 3; paste++) assert.equal(await clipboard(), secret);
    secrets.push(secret);
  }
  await services.send('session-lock');
  await waitUntil(() => page.events().some((line) => line.startsWith('lock-now')), { what: 'the lock' });
  await waitUntil(async () => (await clipboard()) === null, { what: 'the clipboard to be emptied' });
  await sleep(allowFor(1000));

  // Whole or from its 17th character on (a freed block loses its first 16 bytes to the
  // allocator), a secret may be found only inside the call's text as the page sent it: WebKit's
  // own copy, which it keeps in its JavaScript heap and no code of the host can reach.
  for (const secret of secrets) {
    for (const from of [0, 16].filter((at) => at < secret.length - 8)) {
      const call = `{"text":"${secret.slice(0, from)}`;
      const kept = findInMemory(page.app.child.pid, secret.slice(from)).filter(
        ({ before, after }) => !(before.toString('latin1').endsWith(call) && after.toString('latin1').startsWith('"}')),
      );
      assert.deepEqual(
        kept.map(({ address, region, before, after }) => ({ address, region, around: `${before.toString('latin1')}|${after.toString('latin1')}` })),
        [],
        `copies of a ${secret.length}-character secret from character ${from + 1} on`,
      );
    }
  }
});
