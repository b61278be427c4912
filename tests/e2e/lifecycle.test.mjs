// Start, second launch, close and start-up failures of the real binary, without a driver.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmodSync, lstatSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import { startDirect } from './lib/direct.mjs';
import { allowFor, freshHome, launch, sleep, waitForWindow, waitUntil, xwin } from './lib/harness.mjs';

// Every folder and plain file below `dir`, with its permission bits.
function modesBelow(dir) {
  const found = [];
  const walk = (at) => {
    for (const name of readdirSync(at)) {
      const path = join(at, name);
      // The web view's journals come and go while the folder is read.
      const info = lstatSync(path, { throwIfNoEntry: false });
      if (!info) continue;
      if (info.isDirectory()) {
        found.push([path, info.mode & 0o7777, true]);
        walk(path);
      } else if (info.isFile()) {
        found.push([path, info.mode & 0o7777, false]);
      }
    }
  };
  walk(dir);
  return found;
}

const coreLimit = (pid) => /^Max core file size\s+(\S+)\s+(\S+)/m.exec(readFileSync(`/proc/${pid}/limits`, 'utf8')).slice(1);

test('closing the window ends the program with status 0', async (t) => {
  const home = freshHome(t);
  const app = launch([], home.env);
  t.after(() => app.child.kill());
  await waitForWindow('Bryndlemar', undefined, app);
  assert.equal(await xwin('close'), '');
  const result = await app.exit;
  assert.equal(result.code, 0, result.stderr);
});

test('a second launch hands over and ends at once while the first keeps running', async (t) => {
  const home = freshHome(t);
  const first = launch([], home.env);
  t.after(() => first.child.kill());
  await waitForWindow('Bryndlemar', undefined, first);

  const started = Date.now();
  const second = await launch(['some-argument'], home.env).exit;
  assert.equal(second.code, 0, second.stderr);
  assert.ok(Date.now() - started < allowFor(5000), 'the second launch ends promptly');

  await sleep(300);
  assert.equal(first.child.exitCode, null, 'the first instance still runs');
  assert.ok(await xwin('size'), 'its window is still there');
  first.child.kill('SIGTERM');
});

test('start-up failures exit with status 101 and say why', async (t) => {
  const cases = [
    { fault: 'context', message: /the generated application context panicked during its creation/ },
    { fault: 'window-table', message: /^Failed to setup app: error encountered during setup hook: window not found$/m },
    { fault: 'build', message: /^error while building Bryndlemar: / },
  ];
  for (const { fault, message } of cases) {
    const home = freshHome(t);
    const result = await launch([], { ...home.env, BRYNDLEMAR_TEST_FAULT: fault }).exit;
    assert.equal(result.code, 101, `${fault}: ${result.stderr}`);
    assert.match(result.stderr, message, fault);
  }
});

// What an older version or the web view made readable to others is private after a start, and so
// is everything the web view writes while the program runs; no process of the program dumps core.
test('folders and files under the data and cache folders and the tray icon are private; no core dumps', async (t) => {
  const home = freshHome(t);
  const tray = join(process.env.XDG_RUNTIME_DIR, 'app.bryndlemar');
  const before = [
    [home.dataDir, 0o755],
    [join(home.dataDir, 'webview'), 0o755],
    [home.cacheDir, 0o755],
    [tray, 0o755],
  ];
  for (const [dir, mode] of before) {
    mkdirSync(dir, { recursive: true });
    chmodSync(dir, mode);
  }
  for (const file of [join(home.dataDir, 'webview/left-over'), join(home.cacheDir, 'old-entry'), join(tray, 'bryndlemar-tray.png')]) {
    writeFileSync(file, 'x');
    chmodSync(file, 0o644);
  }

  const page = await startDirect(t, { home });
  await page.waitFor('return !!document.querySelector(\'[data-testid="desktop-screen"]\');', 'the page');
  await page.eval('localStorage.setItem("probe", "a preference"); return true;');
  // The web view writes its storage in the background.
  await waitUntil(() => modesBelow(join(home.dataDir, 'webview')).some(([path]) => /localstorage/i.test(path)), {
    what: 'the web view to store the page data',
  });

  const loose = [...modesBelow(home.dataDir), ...modesBelow(home.cacheDir), ...modesBelow(tray)]
    .filter(([, mode, directory]) => mode !== (directory ? 0o700 : 0o600))
    .map(([path, mode]) => `${path} ${mode.toString(8)}`);
  assert.deepEqual(loose, []);
  for (const dir of [home.dataDir, home.cacheDir, tray]) assert.equal(lstatSync(dir).mode & 0o777, 0o700, dir);
  assert.notEqual(readFileSync(join(tray, 'bryndlemar-tray.png'), 'latin1'), 'x', 'the icon was written anew');

  const pid = page.app.child.pid;
  const children = execFileSync('pgrep', ['-P', String(pid)], { encoding: 'utf8' }).trim().split('\n').filter(Boolean);
  assert.ok(children.length > 0, 'the web view runs processes of its own');
  for (const process of [pid, ...children]) assert.deepEqual(coreLimit(process), ['0', '0'], `process ${process}`);
});

