// The program started directly (no WebDriver session, which ends when the page's content process
// is replaced), driven through the test build's control file and real key presses.
import { execFile } from 'node:child_process';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { promisify } from 'node:util';

import { freshHome, launch, sleep, waitForWindow, waitUntil } from './harness.mjs';

const run = promisify(execFile);

export async function startDirect(t, { home = freshHome(t), env = {} } = {}) {
  const control = join(home.home, 'control');
  const log = join(home.home, 'events.log');
  const fullEnv = { ...home.env, BRYNDLEMAR_TEST_CONTROL: control, BRYNDLEMAR_TEST_EVENT_LOG: log, ...env };
  const app = launch([], fullEnv);
  t.after(() => app.child.kill('SIGKILL'));
  await waitForWindow();
  let results = 0;

  const page = {
    home,
    env: fullEnv,
    app,
    events: () => (existsSync(log) ? readFileSync(log, 'utf8').split('\n').filter(Boolean) : []),
    // Carries out control lines (menu, hide, drop) without waiting for an answer.
    async act(...lines) {
      writeFileSync(control, lines.join('\n') + '\n');
      app.child.kill('SIGUSR2');
      await sleep(200);
    },
    // Runs a function body in the page (it may await) and gives its JSON result.
    async eval(body, { timeoutMs = 10000 } = {}) {
      writeFileSync(control, `eval ${body.replace(/\n/g, ' ')}\n`);
      app.child.kill('SIGUSR2');
      const resultFile = `${control}.result`;
      const line = await waitUntil(
        () => {
          if (!existsSync(resultFile)) return null;
          const lines = readFileSync(resultFile, 'utf8').split('\n').filter(Boolean);
          return lines.length > results ? lines[results] : null;
        },
        { timeoutMs, what: 'the page to answer' },
      );
      results += 1;
      const value = JSON.parse(line);
      if (value && typeof value === 'object' && 'error' in value && Object.keys(value).length === 1) {
        throw new Error(`page: ${value.error}`);
      }
      return value;
    },
    // Waits until a function body returns something truthy in the page, across reloads.
    async waitFor(body, what, timeoutMs = 15000) {
      return waitUntil(async () => {
        try {
          return await page.eval(body, { timeoutMs: 2000 });
        } catch {
          return null;
        }
      }, { timeoutMs, what });
    },
    // Real key presses into the focused window.
    async type(text) {
      await run('xdotool', ['search', '--name', '^Bryndlemar$', 'windowfocus', '--sync']);
      await run('xdotool', ['type', '--delay', '20', text]);
    },
    async key(...keys) {
      await run('xdotool', ['search', '--name', '^Bryndlemar$', 'windowfocus', '--sync']);
      await run('xdotool', ['key', '--clearmodifiers', ...keys]);
    },
    // The content processes of the program's web view.
    async webProcesses() {
      try {
        return (await run('pgrep', ['-P', String(app.child.pid), 'WebKitWebProces'])).stdout.trim().split('\n').filter(Boolean);
      } catch {
        return [];
      }
    },
  };
  return page;
}
