// The secret store's own prompt to unlock the keyring, as a user meets it when the keyring is
// locked: cancelled, the setup screen says so and asks again on Try again; left open, the program
// dismisses it after its wait and says so rather than waiting for good; answered, the copy opens.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { promisify } from 'node:util';

import { freshHome, paths, waitUntil } from './lib/harness.mjs';
import { writeBackup } from './lib/phoneBackups.mjs';
import { alerts, clearKey, downloads, restoreOnSetup, SETUP_HEADING, start, stop, TEXT } from './lib/storeFaults.mjs';

const run = promisify(execFile);
const PROMPT = '^Unlock Login Keyring$';
// The keyring's password in the test session (tests/e2e/run.sh).
const KEYRING_PASSWORD = 'pw';
const WAIT_MS = 8000;
const LOADING = 'return !!document.querySelector(\'[aria-label="Loading Bryndlemar"]\');';

async function lockKeyring() {
  const service = ['--session', '--dest', 'org.freedesktop.secrets', '--object-path', '/org/freedesktop/secrets'];
  const { stdout } = await run('gdbus', ['call', ...service, '--method', 'org.freedesktop.Secret.Service.ReadAlias', 'default']);
  const collection = /'([^']+)'/.exec(stdout)?.[1];
  assert.ok(collection, stdout);
  await run('gdbus', ['call', ...service, '--method', 'org.freedesktop.Secret.Service.Lock', `['${collection}']`]);
}

// The prompt's window once it shows, or null.
async function promptWindow() {
  const found = await run('xdotool', ['search', '--onlyvisible', '--name', PROMPT]).catch(() => null);
  return found?.stdout.trim().split('\n')[0] || null;
}

const waitForPrompt = () => waitUntil(promptWindow, { what: 'the keyring prompt', timeoutMs: 30000, intervalMs: 200 });

async function screenshot(name) {
  mkdirSync(paths.output, { recursive: true });
  await run('import', ['-window', 'root', join(paths.output, `${name}.png`)]);
}

// Keys go to the prompt the way a user's would once it has the focus.
async function typeIntoPrompt(window, ...keys) {
  await run('xdotool', ['windowfocus', window]);
  await new Promise((resolve) => setTimeout(resolve, 300));
  for (const key of keys) await run('xdotool', key.length === 1 || key === KEYRING_PASSWORD ? ['type', key] : ['key', key]);
}

test('a keyring prompt that is cancelled or left open ends the call; answered, the copy opens', async (t) => {
  const home = freshHome(t);
  t.after(clearKey);
  const family = writeBackup(downloads(home), 'family.bryndlemar', { version: 4, seed: 7 });
  let page = await start(t, home, { dialogFile: family.file });
  await restoreOnSetup(page, family);
  await stop(page);

  await lockKeyring();
  const starting = start(t, home, { env: { BRYNDLEMAR_TEST_KEYRING_PROMPT_MS: String(WAIT_MS) } });
  const first = await waitForPrompt();
  await screenshot('keyring-prompt');
  await typeIntoPrompt(first, 'Escape');
  page = await starting;
  await page.until(`return document.body.innerText.includes(${JSON.stringify(TEXT.keyring)});`, 'the keyring text after the cancel');
  assert.equal(await page.heading(), SETUP_HEADING);

  // Asked again, and nobody answers: the call ends after the wait, and the prompt goes away.
  await page.press('Try again');
  await waitForPrompt();
  await page.until(LOADING, 'the copy loading while the prompt shows');
  await page.until(`return document.body.innerText.includes(${JSON.stringify(TEXT.keyring)});`, 'the keyring text after the wait', WAIT_MS + 20000);
  assert.deepEqual(await alerts(page), [TEXT.keyring]);
  await waitUntil(async () => (await promptWindow()) === null, { what: 'the unanswered prompt to go', timeoutMs: 10000 });
  await page.screenshot('keyring-prompt-unanswered');

  // Answered with the keyring's password, the copy opens.
  await page.press('Try again');
  const third = await waitForPrompt();
  await typeIntoPrompt(third, KEYRING_PASSWORD, 'Return');
  await page.until('return !!document.querySelector(\'input[aria-label="Master password"]\');', 'the unlock screen', 30000);
  await stop(page);
});
