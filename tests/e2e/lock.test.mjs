// Lock signals from the desktop's services: sleep, the session's lock and the screen savers each
// make the host clean up and tell the page; the same signals from anyone else change nothing.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { promisify } from 'node:util';

import { startLockServices, startSystemBus } from './lib/buses.mjs';
import { freshHome, sleep, waitUntil, withSession } from './lib/harness.mjs';
import { post } from './lib/page.mjs';

const run = promisify(execFile);

async function clipboard() {
  try {
    return (await run('xclip', ['-selection', 'clipboard', '-o'])).stdout;
  } catch {
    return null;
  }
}

test('lock signals from the services lock; the same from an impostor do not', async (t) => {
  const home = freshHome(t);
  home.env.DBUS_SYSTEM_BUS_ADDRESS = await startSystemBus(t);
  const log = join(home.home, 'events.log');
  home.env.BRYNDLEMAR_TEST_EVENT_LOG = log;
  const services = await startLockServices(t, home.env);
  const impostor = await startLockServices(t, home.env, { impostor: true });
  const locks = () => (existsSync(log) ? readFileSync(log, 'utf8').split('\n').filter((l) => l.startsWith('lock-now')) : []);

  await withSession(
    t,
    async (session) => {
      await session.waitFor('[data-testid="desktop-screen"]');
      await sleep(1500); // the lock-events thread sets up its rules

      for (const signal of ['sleep true', 'session-lock', 'freedesktop true', 'gnome true']) await impostor.send(signal);
      for (const signal of ['sleep false', 'other-session-lock', 'freedesktop false', 'gnome false']) {
        await services.send(signal);
      }
      await sleep(1500);
      assert.deepEqual(locks(), [], 'nothing locks');

      const expected = [];
      for (const [signal, cause] of [['sleep true', 'sleep'], ['session-lock', 'screen-lock'], ['freedesktop true', 'screen-lock'], ['gnome true', 'screen-lock']]) {
        await post(session, 'clipboard_write_secret', { text: `secret before ${signal}` });
        mkdirSync(join(home.cacheDir, 'WebKitCache'), { recursive: true });
        writeFileSync(join(home.cacheDir, 'WebKitCache', 'entry'), 'cached page data');
        await services.send(signal);
        expected.push(`lock-now ${JSON.stringify(cause)}`);
        await waitUntil(() => locks().length === expected.length, { what: `the lock for ${signal}` });
        assert.deepEqual(locks(), expected);
        assert.equal(await clipboard(), null, `the clipboard no longer holds the secret after ${signal}`);
        assert.equal(existsSync(join(home.cacheDir, 'WebKitCache')), false, 'the cache is emptied');
      }
    },
    { home },
  );
});

async function webProcesses() {
  const { stdout } = await run('pgrep', ['-f', '-n', 'bryndlemar-desktop --automation']);
  const app = stdout.trim();
  try {
    return (await run('pgrep', ['-P', app, 'WebKitWebProces'])).stdout.trim().split('\n').sort();
  } catch {
    return [];
  }
}

test('a fresh page replaces the content process, ends an open import and keeps the cause once', async (t) => {
  await withSession(t, async (session, home) => {
    await session.waitFor('[data-testid="desktop-screen"]');
    // A vault copy to protect, and an import half-way.
    await post(session, 'db_import_begin', {});
    await post(session, 'db_exec', { sql: 'CREATE TABLE t (x TEXT)' });
    await post(session, 'db_import_commit');
    const live = readFileSync(join(home.dataDir, 'vault.sqlite'));
    await post(session, 'db_import_begin', {});
    await post(session, 'db_exec', { sql: "INSERT INTO t VALUES ('half-way')" });
    const staged = await session.executeAsync(
      'const done = arguments[arguments.length - 1];' +
        'fetch("/__ipc/import_stage_write", { method: "POST", headers: { "content-type": "application/octet-stream", "bd-name": "half.enc", "bd-append": "0" }, body: new Uint8Array([1, 2]) }).then((r) => done(r.status));',
    );
    assert.equal(staged, 200);
    assert.ok(existsSync(join(home.dataDir, 'vault.sqlite.importing')));

    const before = await webProcesses();
    assert.equal(before.length, 1);
    await session.execute('window.__old = true; window.webkit.messageHandlers.bryndlemar.postMessage({ cmd: "lock_fresh_page", args: JSON.stringify({ cause: "sleep" }) });');
    await waitUntil(async () => {
      try {
        return (await session.execute('return document.readyState === "complete" && !window.__old'));
      } catch {
        return false;
      }
    }, { what: 'the fresh page' });
    await session.waitFor('[data-testid="desktop-screen"]');
    const after = await webProcesses();
    assert.equal(after.length, 1);
    assert.notEqual(after[0], before[0], 'a new content process');

    assert.ok(readFileSync(join(home.dataDir, 'vault.sqlite')).equals(live), 'the live copy is byte-identical');
    assert.equal(existsSync(join(home.dataDir, 'vault.sqlite.importing')), false);
    assert.equal(existsSync(join(home.dataDir, 'import-files/half.enc')), false);

    assert.deepEqual(await post(session, 'lock_cause_take'), { ok: 'sleep' });
    assert.deepEqual(await post(session, 'lock_cause_take'), { ok: null });
  });
});
