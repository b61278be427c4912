// A desktop copy the program cannot read as it is: the secret store lost, replaced or refuses the
// key, or the file was cut, flipped or replaced by a folder. Every case says why on screen, with a
// retry, and a restore works over what it cannot read, keeping the old file.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { copyFileSync, existsSync, mkdirSync, readFileSync, rmSync, statSync, truncateSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { test } from 'node:test';

import { freshHome } from './lib/harness.mjs';
import { expectVault, writeBackup } from './lib/phoneBackups.mjs';
import {
  alerts,
  clearKey,
  downloads,
  keyStored,
  leftovers,
  liveFile,
  readLive,
  restoreOnSetup,
  SETUP_HEADING,
  snapshots,
  start,
  stop,
  storeKey,
  TEXT,
} from './lib/storeFaults.mjs';

const FIRST = '2025-03-01T10:00:00.000Z';

// A session bus of its own with no secret service on it (and none it could start).
async function busWithoutSecrets(t) {
  const dir = join(tmpdir(), `bd-e2e-bus-${process.pid}`);
  mkdirSync(dir, { recursive: true });
  const config = join(dir, 'bus.conf');
  writeFileSync(
    config,
    `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN" "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:path=${join(dir, 'bus')}</listen>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy></busconfig>`,
  );
  const daemon = spawn('dbus-daemon', [`--config-file=${config}`, '--nofork', '--print-address=1'], { stdio: ['ignore', 'pipe', 'ignore'] });
  t.after(() => {
    daemon.kill();
    rmSync(dir, { recursive: true, force: true });
  });
  const [line] = await once(createInterface({ input: daemon.stdout }), 'line');
  return line.trim();
}

async function setupSays(page, text, shot) {
  await page.until(`return document.body.innerText.includes(${JSON.stringify(text)});`, `the setup screen saying: ${text}`);
  assert.equal(await page.heading(), SETUP_HEADING);
  assert.deepEqual(await alerts(page), [text]);
  assert.equal(await page.button('Try again'), 'enabled');
  assert.equal(await page.button('Restore from your phone backup'), 'enabled');
  if (shot) await page.screenshot(shot);
}

test('a copy the secret store or the file system spoiled: setup says why, and a restore replaces it, keeping the old file', async (t) => {
  const home = freshHome(t);
  t.after(clearKey);
  const dir = downloads(home);
  const family = writeBackup(dir, 'family.bryndlemar', { version: 4, seed: 7, createdAt: FIRST });
  const estate = writeBackup(dir, 'estate.bryndlemar', { version: 2, seed: 12, vaultName: 'Estate', createdAt: FIRST });

  let page = await start(t, home, { dialogFile: family.file });
  await restoreOnSetup(page, family);
  assert.equal(await page.heading(), 'Family');
  await stop(page);

  // The secret store lost the key: the copy only opens where it was made; restoring replaces it.
  let before = readLive(home);
  await clearKey();
  page = await start(t, home, { dialogFile: estate.file });
  await setupSays(page, TEXT.onlyHere, 'store-trouble-key-missing');
  await page.press('Try again');
  await setupSays(page, TEXT.onlyHere);
  await restoreOnSetup(page, estate);
  assert.equal(await page.heading(), 'Estate', JSON.stringify(await alerts(page)));
  await expectVault(page.all, estate.expected.vaultId, estate.expected);
  assert.ok((await keyStored()) === 32, 'the new key is in the secret store');
  const kept = snapshots(home).filter((name) => name.startsWith('set-aside.'));
  assert.equal(kept.length, 1, JSON.stringify(snapshots(home)));
  assert.ok(readFileSync(join(home.dataDir, 'snapshots', kept[0])).equals(before), 'the unreadable copy is kept as it was');
  assert.deepEqual(leftovers(home), []);
  await page.unlock(estate.expected.masterPassword);
  await stop(page);

  // The file was cut short: it cannot be read; a restore replaces it and keeps the cut file.
  truncateSync(liveFile(home), Math.floor(statSync(liveFile(home)).size / 3));
  before = readLive(home);
  page = await start(t, home, { dialogFile: family.file });
  await setupSays(page, TEXT.unreadable, 'store-trouble-truncated');
  await restoreOnSetup(page, family);
  assert.equal(await page.heading(), 'Family', JSON.stringify(await alerts(page)));
  assert.ok(snapshots(home).some((name) => name.startsWith('set-aside.') && readFileSync(join(home.dataDir, 'snapshots', name)).equals(before)));
  await stop(page);

  // A folder took the copy's name: the restore moves it aside, whole.
  const good = join(home.home, 'good.sqlite');
  copyFileSync(liveFile(home), good);
  rmSync(liveFile(home));
  mkdirSync(join(liveFile(home), 'inside'), { recursive: true });
  page = await start(t, home, { dialogFile: family.file });
  await setupSays(page, TEXT.unreadable);
  await restoreOnSetup(page, family);
  assert.equal(await page.heading(), 'Family', JSON.stringify(await alerts(page)));
  assert.ok(snapshots(home).some((name) => name.startsWith('set-aside.') && existsSync(join(home.dataDir, 'snapshots', name, 'inside'))));
  await stop(page);

  // The first page of the file flipped: no key opens it.
  const flipped = readLive(home);
  for (let i = 100; i < 116; i++) flipped[i] ^= 0xff;
  writeFileSync(liveFile(home), flipped);
  page = await start(t, home);
  await setupSays(page, TEXT.onlyHere);
  await stop(page);
  copyFileSync(good, liveFile(home));

  // Another key, then a stored secret of the wrong length. The second cannot be mended by a
  // restore, and the restore says so instead of claiming that nothing changed.
  await storeKey('w'.repeat(32));
  page = await start(t, home);
  await setupSays(page, TEXT.onlyHere);
  await stop(page);
  await storeKey('short');
  before = readLive(home);
  page = await start(t, home, { dialogFile: estate.file });
  await setupSays(page, TEXT.wrongLength, 'store-trouble-wrong-length');
  await restoreOnSetup(page, estate);
  assert.deepEqual(await alerts(page), [TEXT.wrongLength, TEXT.wrongLength]);
  assert.ok(readLive(home).equals(before));
  assert.deepEqual(leftovers(home), []);
  await stop(page);

  // No secret service at all.
  page = await start(t, home, { dialogFile: estate.file, env: { DBUS_SESSION_BUS_ADDRESS: await busWithoutSecrets(t) } });
  await setupSays(page, TEXT.keyring, 'store-trouble-no-keyring');
  await restoreOnSetup(page, estate);
  assert.deepEqual(await alerts(page), [TEXT.keyring, TEXT.keyring]);
  assert.ok(readLive(home).equals(before));
  await stop(page);
  await clearKey();
});
