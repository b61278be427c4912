// The page's content process is the program's to replace, never the other way round: when it dies
// (killed here by its process id) the host locks by itself, and a page stuck in a loop is still
// locked by the menu's Lock and its shortcut. Each time the unlock screen comes back in a fresh
// process, with the desktop copy as it was and nothing of an import left behind.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import { promisify } from 'node:util';

import { expectNoExtraContentProcess } from './lib/direct.mjs';
import { waitForPageShown } from './lib/frames.mjs';
import { freshHome, paths, sleep, waitUntil } from './lib/harness.mjs';
import { ask, askUntil, startUnlocked, writeBackup } from './lib/importSheet.mjs';
import { expectUnchanged, storeState } from './lib/phoneBackups.mjs';

const run = promisify(execFile);
const PASSWORD = 'right password';
const FIELD = 'input[aria-label="Master password"]';
const SHEET = '[data-testid="import-sheet"]';
const LOCK_BUTTON = '[role="button"][aria-label^="Lock"]';

async function clipboard() {
  try {
    return (await run('xclip', ['-selection', 'clipboard', '-o'], { timeout: 3000 })).stdout;
  } catch {
    return null;
  }
}

async function screenshot(name) {
  mkdirSync(paths.output, { recursive: true });
  await run('import', ['-window', 'root', join(paths.output, `${name}.png`)]);
}

const call = (page, cmd, args = {}) =>
  ask(page, `return await window.webkit.messageHandlers.bryndlemar.postMessage({ cmd: ${JSON.stringify(cmd)}, args: ${JSON.stringify(JSON.stringify(args))} });`);

async function pageProcess(page) {
  const process = await page.pageProcess();
  assert.ok(process, 'the page has a content process');
  return process;
}

// The unlock screen in a content process other than `gone`, with no cause named: nobody asked for
// this lock, and none of the causes the screen can name happened.
// A few seconds on an idle machine; the bound leaves room for a machine shared with other builds,
// as without the host's own lock the screen never comes back at all.
const FRESH_PAGE_MS = 30000;

async function expectFreshUnlock(page, gone, { withinMs = FRESH_PAGE_MS } = {}) {
  const started = Date.now();
  await askUntil(page, `return document.activeElement === document.querySelector('${FIELD}');`, 'the unlock screen', withinMs);
  assert.notEqual(await pageProcess(page), gone, 'a new content process');
  assert.ok(!(await page.contentProcesses()).includes(gone), 'the ended page went with its process');
  await expectNoExtraContentProcess(page);
  assert.equal(await ask(page, 'return document.querySelector(\'[role="alert"]\')?.textContent ?? null;'), null, 'no cause');
  const tookMs = Date.now() - started;
  // And on screen: the host's cover has come down from the fresh page.
  await waitForPageShown({ eval: (body) => ask(page, body) });
  return tookMs;
}

async function unlockAgain(page) {
  await page.type(PASSWORD);
  await page.key('Return');
  await askUntil(page, `return !!document.querySelector('${LOCK_BUTTON}');`, 'the open vault', 30000);
}

test('a killed page process locks the open vault; a page stuck in a loop is locked by Ctrl+L and by File › Lock', async (t) => {
  const page = await startUnlocked(t, freshHome(t), PASSWORD);
  const before = storeState(page.home.dataDir);
  await call(page, 'clipboard_write_secret', { text: 'copied secret' });
  assert.equal(await clipboard(), 'copied secret');

  const killed = await pageProcess(page);
  process.kill(Number(killed), 'SIGKILL');
  const tookMs = await expectFreshUnlock(page, killed);
  t.diagnostic(`unlock screen ${tookMs} ms after the kill`);
  assert.equal(await clipboard(), null, 'the copied secret is cleared');
  expectUnchanged(before, storeState(page.home.dataDir), 'after the kill');
  assert.equal(page.app.child.exitCode, null, 'the program runs on');
  await screenshot('page-process-killed');

  // File › Lock by its access keys: the menu is the host's, and opens over a page that answers nothing.
  const fromMenu = async () => {
    await page.key('alt+f');
    await sleep(400);
    await screenshot('page-process-hung-file-menu');
    await page.key('l');
  };
  for (const [name, lock] of [['ctrl+l', () => page.key('ctrl+l')], ['file-menu', fromMenu]]) {
    await unlockAgain(page);
    const stuck = await pageProcess(page);
    // The open vault on screen first, so the page hangs showing it.
    await ask(page, 'await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))); return 1;');
    await sleep(300);
    await ask(page, 'setTimeout(() => { for (;;) {} }, 50); return 1;');
    await sleep(300);
    await assert.rejects(ask(page, 'return 1;', { timeoutMs: 1500 }), 'the page answers nothing');
    await lock();
    await expectFreshUnlock(page, stuck);
    await screenshot(`page-process-hung-locked-${name}`);
  }
});

test('a page process killed during an import: the unlock screen, the copy as it was, no import copy or staged file left', async (t) => {
  const dir = mkdtempSync(join(tmpdir(), 'bd-e2e-page-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const file = join(dir, 'large.bryndlemar');
  const backup = await writeBackup(file, { items: 400, docMb: 48, largestMb: 4 });
  const page = await startUnlocked(t, freshHome(t), PASSWORD);
  const before = storeState(page.home.dataDir);

  await page.act(`drop ${file}`);
  await askUntil(page, `return document.activeElement?.closest('${SHEET}') && document.activeElement.type === 'password';`, 'the passphrase field');
  await page.type(backup.passphrase);
  await page.key('Return');
  const importButton = `${SHEET} [role="button"][aria-label="Import"]`;
  await askUntil(page, `return !!document.querySelector('${importButton}');`, 'the review', 60000);
  await ask(page, `setTimeout(() => document.querySelector('${importButton}').click(), 20); return 1;`);
  await waitUntil(() => {
    const state = storeState(page.home.dataDir);
    return state.importing && state.staged.length >= 3;
  }, { timeoutMs: 60000, what: 'the import to stage files', intervalMs: 20 });
  await screenshot('page-process-importing');

  const killed = await pageProcess(page);
  process.kill(Number(killed), 'SIGKILL');
  await expectFreshUnlock(page, killed);
  await waitUntil(() => !storeState(page.home.dataDir).importing, { what: 'the import copy to go' });
  // Stage writes that were running at the kill end first; give them a moment.
  await sleep(1000);
  expectUnchanged(before, storeState(page.home.dataDir), 'after the kill during the import');
  await screenshot('page-process-killed-importing');

  // The next import works as ever.
  await unlockAgain(page);
  assert.deepEqual(await call(page, 'db_import_begin', { snapshotFor: null }), { ok: null });
  assert.deepEqual(await call(page, 'db_import_abort'), { ok: null });
});
