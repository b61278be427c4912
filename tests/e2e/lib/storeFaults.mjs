// What the store-fault tests share: a program started and stopped on one home, a vault restored on
// the setup screen, the key entry in the session's secret store, and mounts the tests make.
import { execFile, spawn } from 'node:child_process';
import { once } from 'node:events';
import { existsSync, mkdirSync, readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { promisify } from 'node:util';

import { startDirect } from './direct.mjs';
import { reachable } from './harness.mjs';
import { ui } from './restoreUi.mjs';

const run = promisify(execFile);

export const TEXT = {
  onlyHere: 'Your desktop copy only opens on the computer that made it. Import your phone backup again.',
  keyring: "Bryndlemar needs your desktop's keyring (GNOME Keyring or KWallet). Install one, then try again.",
  wrongLength: "The keychain couldn't be used: The stored database key has the wrong length",
  unreadable: "The desktop copy on this computer couldn't be read. Try again, or restore your phone backup to replace it.",
  readOnly: "Bryndlemar can't save anything in its folder on this computer, so it can't import. Your desktop copy didn't change.",
  noSpace: "There isn't enough free space on this computer for this backup. Free some space, then try again. Your desktop copy didn't change.",
  clash: "This backup holds items that are already in another vault on this computer, so it wasn't imported. Your desktop copy didn't change.",
  done: 'Import done.',
};

export const SETUP_HEADING = 'Bryndlemar on this computer';

export function downloads(home, name = 'Downloads') {
  const dir = join(home.home, name);
  mkdirSync(dir, { recursive: true });
  return dir;
}

/** Starts the program on the home, the file dialog answering with `dialogFile`; gives the ui of restoreUi. */
export async function start(t, home, { dialogFile = null, env = {} } = {}) {
  const page = ui(await startDirect(t, { home, env: { ...(dialogFile ? { BRYNDLEMAR_TEST_DIALOG_ANSWER: dialogFile } : {}), ...env } }));
  await page.until(
    `return !!document.querySelector('input[aria-label="Master password"]') || document.body.innerText.includes(${JSON.stringify(SETUP_HEADING)});`,
    'the setup or unlock screen',
    20000,
  );
  return page;
}

/** Ends the program at once and waits until it has gone, so the next start is a first launch again. */
export async function stop(page) {
  page.page.app.child.kill('SIGKILL');
  await page.page.app.exit;
}

/** Restores a backup from the setup screen through the file dialog; resolves on the unlock screen. */
export async function restoreOnSetup(page, backup) {
  await page.press('Restore from your phone backup');
  await page.until(`return document.activeElement?.getAttribute('aria-label') === 'Backup passphrase';`, 'the passphrase field');
  const before = JSON.stringify(await alerts(page));
  await page.typeKeys(backup.passphrase);
  await page.key('Return');
  // Done when the unlock screen shows, or when the restore is no longer busy and a new alert says why.
  await page.until(
    `return !!document.querySelector('input[aria-label="Master password"]') || (!document.querySelector('[aria-busy=true]') &&` +
      ` JSON.stringify(${SHOWN_ALERTS}) !== ${JSON.stringify(before)});`,
    'the end of the restore',
    60000,
  );
}

// Texts with the alert role on the screen.
const SHOWN_ALERTS = `${reachable('[role=alert]')}.map((a) => a.textContent)`;

/** Texts with the alert role on the screen. */
export function alerts(page) {
  return page.eval(`return ${SHOWN_ALERTS};`);
}

export const liveFile = (home) => join(home.dataDir, 'vault.sqlite');

/** Names under snapshots/ of the data folder. */
export function snapshots(home) {
  const dir = join(home.dataDir, 'snapshots');
  return existsSync(dir) ? readdirSync(dir).sort() : [];
}

export function leftovers(home) {
  const staged = join(home.dataDir, 'import-files');
  return [
    ...readdirSync(home.dataDir).filter((name) => name.startsWith('vault.sqlite.importing') || name.endsWith('.partial')),
    ...(existsSync(staged) ? readdirSync(staged).map((name) => `import-files/${name}`) : []),
  ];
}

export const readLive = (home) => readFileSync(liveFile(home));

// ---- the database key's entry in the session's secret store ----

const KEY_ENTRY = ['service', 'app.bryndlemar', 'account', 'ooimw-yxqgyxqa-sdk'];

// Clearing an entry that is not there fails; that is no failure here.
export async function clearKey() {
  await run('secret-tool', ['clear', ...KEY_ENTRY]).catch(() => {});
}

/** Replaces the entry with a secret of the given text (a key that does not fit, or the wrong length). */
export async function storeKey(text) {
  await clearKey();
  const child = spawn('secret-tool', ['store', '--label=Bryndlemar database key', ...KEY_ENTRY], { stdio: ['pipe', 'ignore', 'inherit'] });
  child.stdin.end(text);
  const [code] = await once(child, 'exit');
  if (code !== 0) throw new Error(`secret-tool store failed (${code})`);
}

export async function keyStored() {
  try {
    const { stdout } = await run('secret-tool', ['lookup', ...KEY_ENTRY], { encoding: 'buffer' });
    return stdout.length;
  } catch {
    return 0;
  }
}

// ---- mounts, each on a folder of the test's own home, undone however the test ends ----

export async function mount(t, args, target) {
  await run('mount', [...args, target]);
  let mounted = true;
  const undo = async () => {
    if (!mounted) return;
    mounted = false;
    await run('umount', [target]).catch(() => run('umount', ['-l', target]).catch(() => {}));
  };
  t.after(undo);
  return undo;
}

/** Makes the folder read-only where it is, with a read-only bind mount of itself. */
export async function mountReadOnly(t, dir) {
  const undo = await mount(t, ['--bind', dir], dir);
  await run('mount', ['-o', 'remount,bind,ro', dir]);
  return undo;
}

/** A small file system of its own on the (empty) folder. */
export function mountTmpfs(t, dir, megabytes) {
  mkdirSync(dir, { recursive: true, mode: 0o700 });
  return mount(t, ['-t', 'tmpfs', '-o', `size=${megabytes}m,mode=0700`, 'bd-e2e-tmpfs'], dir);
}
