// The program started directly (no WebDriver session, which ends when the page's content process
// is replaced), driven through the test build's control file and real key presses.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { appendFileSync, closeSync, existsSync, fstatSync, openSync, readFileSync, readSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { promisify } from 'node:util';

import { freshHome, launch, programWindow, sleep, waitForControl, waitForWindow, waitUntil } from './harness.mjs';
import { processStat } from './steadiness.mjs';

const run = promisify(execFile);

// onWindow runs as soon as the window shows, before the program is asked anything. timeoutMs: how
// long the window and the control signal may take to come, on a quiet machine.
export async function startDirect(t, { home = freshHome(t), env = {}, onWindow = async () => {}, timeoutMs = 30000 } = {}) {
  const control = join(home.home, 'control');
  const log = join(home.home, 'events.log');
  const fullEnv = { ...home.env, BRYNDLEMAR_TEST_CONTROL: control, BRYNDLEMAR_TEST_EVENT_LOG: log, ...env };
  // Answers of an earlier program on the same home would pass for answers of this one.
  rmSync(`${control}.result`, { force: true });
  const app = launch([], fullEnv);
  t.after(async () => {
    app.child.kill('SIGKILL');
    await app.exit;
  });
  await waitForWindow('Bryndlemar', timeoutMs, app);
  await onWindow(app);
  await waitForControl(app.child, timeoutMs);
  const resultFile = `${control}.result`;
  const answers = new Map();
  let calls = 0;
  let readUpTo = 0;
  // Takes the answers the page wrote since the last look. A body that does not even compile is
  // answered without its number; it belongs to the call made last.
  const readAnswers = () => {
    if (!existsSync(resultFile)) return;
    const fd = openSync(resultFile, 'r');
    try {
      const size = fstatSync(fd).size;
      if (size <= readUpTo) return;
      const fresh = Buffer.alloc(size - readUpTo);
      readSync(fd, fresh, 0, fresh.length, readUpTo);
      const end = fresh.lastIndexOf(10) + 1;
      for (const line of fresh.subarray(0, end).toString('utf8').split('\n').filter(Boolean)) {
        const parsed = JSON.parse(line);
        if (parsed && typeof parsed === 'object' && '__call' in parsed) answers.set(parsed.__call, parsed);
        else answers.set(calls, { error: parsed && typeof parsed === 'object' && 'error' in parsed ? parsed.error : line });
      }
      readUpTo += end;
    } finally {
      closeSync(fd);
    }
  };

  // A control line the host's test hooks answer with the call's number.
  const askHost = async (command, what) => {
    const id = ++calls;
    appendFileSync(control, `${command} ${id}\n`);
    app.child.kill('SIGUSR2');
    const answer = await waitUntil(
      () => {
        readAnswers();
        return answers.get(id) ?? null;
      },
      { what, intervalMs: 10 },
    );
    answers.delete(id);
    return answer.value;
  };

  let windowId = null;
  const page = {
    home,
    env: fullEnv,
    app,
    events: () => (existsSync(log) ? readFileSync(log, 'utf8').split('\n').filter(Boolean) : []),
    // Carries out control lines (menu, hide, drop) without waiting for an answer; `send` leaves the
    // waiting to the caller.
    send(...lines) {
      appendFileSync(control, lines.join('\n') + '\n');
      app.child.kill('SIGUSR2');
    },
    async act(...lines) {
      page.send(...lines);
      await sleep(200);
    },
    // Runs a function body in the page (it may await) and gives its JSON result; with view "ready",
    // in the view that waits for the next lock instead. Each answer carries the number of its call:
    // an answer that comes after its caller gave up must not be taken for the answer of a later call.
    async eval(body, { timeoutMs = 10000, view = 'page' } = {}) {
      const id = ++calls;
      const wrapped =
        `const __call = ${id}; try { return { __call, value: (await (async () => { ${body} })()) ?? null }; }` +
        ' catch (e) { return { __call, error: String(e && e.message ? e.message : e) }; }';
      appendFileSync(control, `${view === 'ready' ? 'eval-ready' : 'eval'} ${wrapped.replace(/\n/g, ' ')}\n`);
      app.child.kill('SIGUSR2');
      const answer = await waitUntil(
        () => {
          readAnswers();
          return answers.get(id) ?? null;
        },
        // Most answers take a few milliseconds; whole-program tests make thousands of calls.
        { timeoutMs, what: `the page to answer ${body.slice(0, 80)}`, intervalMs: 10 },
      );
      answers.delete(id);
      if ('error' in answer) throw new Error(`page: ${answer.error} (in: ${body.slice(0, 120)})`);
      return answer.value;
    },
    // Which menu items can be chosen now, by id, as the host has them.
    menuState: () => askHost('menustate', 'the menu state'),
    // The access keys of each menu of the menu bar, and of the tray's menu under "tray".
    menuKeys: () => askHost('menukeys', 'the access keys'),
    // The print dialog, or null while none shows: {printers, selected, focus} (the focused control's GTK type).
    printDialog: () => askHost('printdialog', 'the print dialog'),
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
    // Gives the program's window the focus. Its window is looked up once.
    async focus() {
      windowId ??= await programWindow(app);
      await run('xdotool', ['windowfocus', '--sync', windowId]);
    },
    // Real key presses into the focused window.
    async type(text) {
      await page.focus();
      await run('xdotool', ['type', '--delay', '20', text]);
    },
    async key(...keys) {
      await page.focus();
      await run('xdotool', ['key', '--clearmodifiers', ...keys]);
    },
    // The program's content processes, oldest first.
    async contentProcesses() {
      let pids;
      try {
        pids = (await run('pgrep', ['-P', String(app.child.pid), 'WebKitWebProces'])).stdout.trim().split('\n').filter(Boolean);
      } catch {
        return [];
      }
      // One that ended meanwhile goes last.
      const started = (pid) => Number(processStat(pid)?.[19] ?? Infinity);
      return pids.map((pid) => [pid, started(pid)]).sort((a, b) => a[1] - b[1] || a[0] - b[0]).map(([pid]) => pid);
    },
    // The content process of the page in the window. A while after each page has loaded the
    // program starts a second one, ready for the page after the next lock, so the page's own is the
    // older of the two.
    async pageProcess() {
      return (await page.contentProcesses())[0] ?? null;
    },
  };
  return page;
}

// After a lock the program runs the page's content process and, once it has made it, that of the
// view waiting for the next lock; a third is a view leaked or made twice. An ended process the
// program has not yet reaped does not count.
export async function expectNoExtraContentProcess(page, what = 'after the lock') {
  const live = (await page.contentProcesses()).filter((pid) => !['Z', 'X', undefined].includes(processStat(pid)?.[0]));
  assert.ok(live.length <= 2, `${what}: ${live.length} content processes (${live.join(', ')}), more than the page's and the prepared view's`);
}

/**
 * The environment that has the program print every page's first frame in the window with its cover
 * down ("first-frame <monotonic µs>"), and those frames so far, in milliseconds of the monotonic
 * clock (nowUs of frames.mjs, divided by 1000).
 */
export const FIRST_FRAMES = { BRYNDLEMAR_TEST_FIRST_FRAME: 'each' };
export const firstFrames = (page) => [...page.app.output().stdout.matchAll(/^first-frame (\d+)$/gm)].map(([, at]) => Number(at) / 1000);

// A command from the page, as the page's own client sends it; {ok} or {err}.
export function caller(page) {
  return (cmd, args = {}) =>
    page.eval(
      `return await window.webkit.messageHandlers.bryndlemar.postMessage({ cmd: ${JSON.stringify(cmd)}, args: ${JSON.stringify(JSON.stringify(args))} });`,
      { timeoutMs: 30000 },
    );
}

// The program on a fresh home, its page up.
export async function openPage(t) {
  const page = await startDirect(t);
  // The next test's program must not find this one still holding the application's name.
  t.after(async () => {
    page.app.child.kill('SIGKILL');
    await page.app.exit;
  });
  await page.waitFor('return !!document.querySelector(\'[data-testid="desktop-screen"]\');', 'the page');
  return page;
}
