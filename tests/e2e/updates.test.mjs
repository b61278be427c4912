// Self-update in the real program against a loopback HTTPS feed with a test certificate authority
// and packages signed with the minisign program: every text of the update prompt and the settings
// sheet's update choice, and an AppImage replaced and restarted as the one instance.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { createHash } from 'node:crypto';
import { chmodSync, closeSync, copyFileSync, existsSync, openSync, readFileSync, statSync, writeFileSync, writeSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { promisify } from 'node:util';

import { startDirect } from './lib/direct.mjs';
import { freshHome, launch, paths, programWindow, saveScreenshot, sleep, waitForWindow, waitUntil, withSession } from './lib/harness.mjs';
import { otherKey, releaseDocument, sign, startFeed } from './lib/updateFeed.mjs';

const run = promisify(execFile);
const FEED = '/desktop/latest.json';

const TEXT = {
  ask: 'Check for updates automatically? This contacts downloads.bryndlemar.app, which sees your internet address and app version. Nothing from your vault is sent.',
  upToDate: "You're up to date.",
  offline: "Couldn't check for updates. Try again later.",
  failed: "The update didn't install. Download Bryndlemar from bryndlemar.app.",
  available: 'Update available: Bryndlemar 1.0.1. Install and restart?',
  installing: 'Installing the update\u2026',
  refused: "This update couldn't be verified, so it wasn't installed. Download Bryndlemar from bryndlemar.app.",
  hint: 'Help \u203a Check for updates always works.',
};

const dialogText = (session) => session.execute('return document.querySelector("[role=alertdialog]")?.innerText ?? null');
const waitForDialog = (session, text, what = text, timeoutMs = 15000) =>
  waitUntil(async () => (await dialogText(session))?.includes(text), { what: `the dialog "${what}"`, timeoutMs });
const waitForNoDialog = (session) => waitUntil(async () => (await dialogText(session)) === null, { what: 'the dialog to close' });

async function keys(...names) {
  await run('xdotool', ['windowfocus', '--sync', await programWindow()]);
  for (const name of names) {
    await run('xdotool', ['key', '--clearmodifiers', name]);
    await sleep(120);
  }
}

// Help › Check for updates…, the way a keyboard user reaches it: F10 opens the menu bar's first
// menu, Left wraps round to Help, Up wraps round to its last item.
const checkFromHelpMenu = () => keys('F10', 'Left', 'Up', 'Return');

// A fresh home with a loopback feed and an AppImage holding `program` as the running copy.
async function appImageHome(t, program, homeOptions) {
  const home = freshHome(t, homeOptions);
  const feed = await startFeed(t, home.home);
  const appimage = join(home.home, 'Bryndlemar.AppImage');
  writeFileSync(appimage, program);
  chmodSync(appimage, 0o755);
  return { home, feed, appimage };
}

test('the prompt and the settings sheet show each outcome of a check and an install', async (t) => {
  const { home, feed, appimage } = await appImageHome(t, 'the program as it was', { askUpdates: true });
  Object.assign(home.env, feed.env, { APPIMAGE: appimage });

  // A release signed with a key the program does not trust, served slowly enough to see it install.
  const pkg = join(home.home, 'release.AppImage');
  copyFileSync(paths.xwin, pkg);
  const signature = await sign(pkg, 'timestamp:1700000000\tfile:Bryndlemar-1.0.1-x86_64.AppImage\tversion:1.0.1', await otherKey(home.home));
  const release = { status: 200, body: releaseDocument('1.0.1', feed.url('/pkg'), signature) };
  feed.routes({ [FEED]: { status: 200, body: releaseDocument('1.0.0', feed.url('/pkg'), signature) } });

  await withSession(
    t,
    async (session) => {
      // The first one waits for the page to load too, slow on a busy machine.
      await waitForDialog(session, TEXT.ask, 'ask', 45000);
      await saveScreenshot(session, 'update-ask');
      await keys('Escape');
      await waitForNoDialog(session);
      assert.equal(await session.execute('return localStorage.getItem("desktop_update_checks")'), 'off');

      await checkFromHelpMenu();
      await waitForDialog(session, TEXT.upToDate);
      await saveScreenshot(session, 'update-up-to-date');
      await keys('Escape');
      await waitForNoDialog(session);

      feed.routes({ [FEED]: { hangUp: true } });
      await checkFromHelpMenu();
      await waitForDialog(session, TEXT.offline);
      await saveScreenshot(session, 'update-offline');
      await keys('Escape');
      await waitForNoDialog(session);

      feed.routes({ [FEED]: { status: 500, body: 'oops' } });
      await checkFromHelpMenu();
      await waitForDialog(session, TEXT.failed);
      await saveScreenshot(session, 'update-failed');
      await keys('Escape');
      await waitForNoDialog(session);

      // The sheet's choice: "Check automatically" stores "on" and checks at once.
      await keys('ctrl+comma');
      await session.waitFor('[role=radiogroup][aria-label=Updates]');
      const hint = await session.execute('return document.querySelector("[role=dialog][aria-label=Settings]").innerText');
      assert.ok(hint.includes(TEXT.hint), hint);
      await saveScreenshot(session, 'update-settings');
      feed.routes({ [FEED]: release, '/pkg': { status: 200, file: pkg, delayMs: 3000 } });
      await session.click(await session.find('[role=radiogroup][aria-label=Updates] [aria-label="Check automatically"]'));
      await waitForDialog(session, TEXT.available);
      assert.equal(await session.execute('return localStorage.getItem("desktop_update_checks")'), 'on');
      await saveScreenshot(session, 'update-available');

      await session.click(await session.find('[role=alertdialog] [aria-label="Install and restart"]'));
      await waitForDialog(session, TEXT.installing);
      await keys('Escape');
      assert.ok((await dialogText(session)).includes(TEXT.installing), 'Escape leaves the installing dialog');
      await saveScreenshot(session, 'update-installing');
      await waitForDialog(session, TEXT.refused);
      await saveScreenshot(session, 'update-refused');
      assert.equal(readFileSync(appimage, 'utf8'), 'the program as it was');
      await keys('Return');
      await waitForNoDialog(session);
    },
    { home },
  );
});

test('a package that only trickles in fails to install within the limit and leaves no dialog behind', async (t) => {
  const { home, feed, appimage } = await appImageHome(t, 'the program as it was');
  // At least 32 KiB in every 5 s; the feed sends 16 bytes every 2 s.
  const windowMs = 5000;
  Object.assign(home.env, feed.env, { APPIMAGE: appimage, BRYNDLEMAR_TEST_UPDATE_PROGRESS: `32768,${windowMs},600000` });

  const pkg = join(home.home, 'release.AppImage');
  copyFileSync(paths.xwin, pkg);
  const signature = await sign(pkg, 'timestamp:1700000000\tfile:Bryndlemar-1.0.1-x86_64.AppImage\tversion:1.0.1');
  feed.routes({
    [FEED]: { status: 200, body: releaseDocument('1.0.1', feed.url('/pkg'), signature) },
    '/pkg': { status: 200, file: pkg, trickle: { bytes: 16, everyMs: 2000 } },
  });

  await withSession(
    t,
    async (session) => {
      await session.waitFor('[data-testid="desktop-screen"]', 45000);
      await checkFromHelpMenu();
      await waitForDialog(session, TEXT.available, 'available', 45000);
      await session.click(await session.find('[role=alertdialog] [aria-label="Install and restart"]'));
      await waitForDialog(session, TEXT.installing);
      const started = Date.now();
      await saveScreenshot(session, 'update-trickle-installing');
      await waitForDialog(session, TEXT.failed, 'failed', windowMs + 30000);
      const took = Date.now() - started;
      assert.ok(took >= windowMs - 1000, `gave up after ${took} ms, before a whole window`);
      await saveScreenshot(session, 'update-trickle-failed');
      assert.equal(readFileSync(appimage, 'utf8'), 'the program as it was');
      await keys('Return');
      await waitForNoDialog(session);
      await saveScreenshot(session, 'update-trickle-closed');
    },
    { home },
  );
});

// The process that owns the single-instance name on the session bus, or null.
async function instancePid() {
  try {
    const { stdout } = await run('dbus-send', [
      '--session', '--print-reply', '--dest=org.freedesktop.DBus', '/org/freedesktop/DBus',
      'org.freedesktop.DBus.GetConnectionUnixProcessID', 'string:app.bryndlemar',
    ]);
    return Number(/uint32 (\d+)/.exec(stdout)?.[1] ?? NaN) || null;
  } catch {
    return null;
  }
}

const statMode = (file) => statSync(file).mode & 0o7777;
const sha256 = (file) => createHash('sha256').update(readFileSync(file)).digest('hex');

test('an installed update replaces the AppImage and the program restarts as the one instance', async (t) => {
  const { home, feed, appimage } = await appImageHome(t, '#!/bin/sh\nexit 3\n');

  // The release is this very program, marked as a type 2 AppImage.
  const pkg = join(home.home, 'release.AppImage');
  copyFileSync(paths.binary, pkg);
  const fd = openSync(pkg, 'r+');
  writeSync(fd, Buffer.from('AI\x02', 'latin1'), 0, 3, 8);
  closeSync(fd);
  const signature = await sign(pkg, 'timestamp:1700000000\tfile:Bryndlemar-1.0.1-x86_64.AppImage\tversion:1.0.1');
  feed.routes({
    [FEED]: { status: 200, body: releaseDocument('1.0.1', feed.url('/pkg'), signature) },
    '/pkg': { status: 200, file: pkg },
  });

  const page = await startDirect(t, { home, env: { ...feed.env, APPIMAGE: appimage } });
  const oldPid = page.app.child.pid;
  assert.equal(await instancePid(), oldPid);
  const call = (cmd) => `return await window.webkit.messageHandlers.bryndlemar.postMessage({ cmd: "${cmd}", args: "{}" });`;
  assert.deepEqual(await page.eval(call('update_check')), { ok: { available: true, version: '1.0.1' } });

  // Sent without waiting: the call must never be answered, the page goes away with the process.
  page.send(`eval ${call('update_install')}`);
  const exit = await page.app.exit;
  assert.equal(exit.code, 0, exit.stderr);
  const newPid = await waitUntil(async () => {
    const pid = await instancePid();
    return pid !== null && pid !== oldPid ? pid : null;
  }, { what: 'a new instance', timeoutMs: 20000 });
  t.after(() => {
    try {
      process.kill(newPid, 'SIGKILL');
    } catch {}
  });
  await waitForWindow();
  // What the user sees come back: the window of the restarted program, drawn.
  const shot = join(paths.output, 'update-restarted.png');
  await waitUntil(async () => {
    const found = await programWindow(newPid).catch(() => null);
    if (!found) return false;
    await run('import', ['-window', found, shot]);
    // Below the menu bar: the page's own text.
    const { stdout: darkest } = await run('convert', [shot, '-crop', '1200x700+0+60', '+repage', '-format', '%[fx:minima]', 'info:']);
    return Number(darkest) < 0.3;
  }, { what: 'the restarted window to show its page', timeoutMs: 15000, intervalMs: 300 });

  assert.equal(sha256(appimage), sha256(pkg), 'the AppImage holds the verified release');
  assert.equal(statMode(appimage), 0o755);
  const results = join(home.home, 'control.result');
  const answers = existsSync(results) ? readFileSync(results, 'utf8').trim().split('\n') : [];
  assert.equal(answers.filter((line) => !line.includes('"__call"')).length, 0, `update_install was answered: ${answers}`);

  // A later launch hands over to the restarted program and ends.
  const second = await launch(['argument'], page.env).exit;
  assert.equal(second.code, 0, second.stderr);
  assert.equal(await instancePid(), newPid, 'the restarted program is still the instance');
});
