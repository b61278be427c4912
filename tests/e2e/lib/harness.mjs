// Shared set-up of the whole-program tests: where the binary is, a fresh home per test, and
// starting the program either directly or through WebKitWebDriver.
import { spawn, execFile } from 'node:child_process';
import { once } from 'node:events';
import { mkdtempSync, mkdirSync, readdirSync, readFileSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

import { allowFor } from './pace.mjs';
import { Driver } from './webdriver.mjs';

export { allowFor, PACE } from './pace.mjs';

const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), '../../..');
const BUILD = process.env.BRYNDLEMAR_BUILD ?? join(ROOT, 'build/test');

export const paths = {
  root: ROOT,
  binary: join(BUILD, 'bryndlemar-desktop'),
  xwin: join(BUILD, 'tests/xwin'),
  webDist: join(ROOT, 'web/dist'),
  output: join(ROOT, 'test-output/e2e'),
};

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// GTK's own input method, named for every program a test starts so that none takes the machine's;
// tests that type through IBus say so (inputMethod.mjs).
export const PLAIN_KEYS = { GTK_IM_MODULE: 'gtk-im-context-simple' };

// A home of its own, so every test starts without a vault, preferences or caches; only the update
// question counts as answered ("No"), or it would cover the first screen of every test. Tests of
// the question itself start with askUpdates.
export function freshHome(t, { askUpdates = false } = {}) {
  const home = mkdtempSync(join(tmpdir(), 'bd-e2e-'));
  const env = {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: join(home, 'share'),
    XDG_CACHE_HOME: join(home, 'cache'),
    XDG_CONFIG_HOME: join(home, 'config'),
    ...PLAIN_KEYS,
  };
  if (!askUpdates) env.BRYNDLEMAR_TEST_LOCAL_STORAGE = JSON.stringify({ desktop_update_checks: 'off' });
  // A content process that is still exiting may write into the home for a moment longer; a left-over
  // temporary folder is no failure of the test.
  t?.after(() => {
    try {
      rmSync(home, { recursive: true, force: true, maxRetries: 5, retryDelay: 200 });
    } catch {}
  });
  return { home, env, dataDir: join(home, 'share/app.bryndlemar'), cacheDir: join(home, 'cache/app.bryndlemar') };
}

// Starts the binary directly (no driver); resolves exit with {code, signal, stdout, stderr}.
export function launch(args, env) {
  const child = spawn(paths.binary, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (d) => (stdout += d));
  child.stderr.on('data', (d) => (stderr += d));
  const exit = once(child, 'exit').then(([code, signal]) => ({ code, signal, stdout, stderr }));
  return { child, exit, output: () => ({ stdout, stderr }) };
}

export async function xwin(command, title = 'Bryndlemar', ...rest) {
  try {
    const { stdout } = await promisify(execFile)(paths.xwin, [command, title, ...rest]);
    return stdout.trim();
  } catch {
    return null;
  }
}

/**
 * The id of the program's shown window, for xdotool. xdotool's own search walks every window on the
 * screen and fails on one that goes away meanwhile, as windows do while a program starts or locks.
 * `program` is the app launch gave, or the pid of one the test did not launch itself; without it
 * (a WebDriver session's program) any shown window with the title will do.
 */
export async function programWindow(program = null, title = 'Bryndlemar') {
  const pid = typeof program === 'number' ? program : program?.child.pid;
  const id = await xwin('id', title, ...(pid ? [String(pid)] : []));
  if (!id) throw new Error(`no window titled ${title}${pid ? ` of the program ${pid}` : ''}`);
  return id;
}

/** Where a menu shows, as "<x> <y> <width> <height>" (xwin menu), or null while none does. */
export async function shownMenu() {
  try {
    return (await promisify(execFile)(paths.xwin, ['menu'])).stdout.trim();
  } catch {
    return null;
  }
}

// Until the program handles SIGUSR2, the test builds' control signal, sending it would end it.
export async function waitForControl(child, timeoutMs = 20000) {
  const handles = () => {
    try {
      const caught = readFileSync(`/proc/${child.pid}/status`, 'utf8').match(/^SigCgt:\s*([0-9a-f]+)$/m);
      return caught !== null && (BigInt(`0x${caught[1]}`) & (1n << 11n)) !== 0n;
    } catch {
      return false;
    }
  };
  await waitUntil(handles, { what: 'the program to take its control signal', timeoutMs });
}

// Given the program it waits for, a program that ended first fails at once, and either failure
// says what the program printed and where its threads were.
export async function waitForWindow(title = 'Bryndlemar', timeoutMs = 30000, app = null) {
  timeoutMs = allowFor(timeoutMs);
  const end = Date.now() + timeoutMs;
  let ended = null;
  app?.exit.then((result) => (ended = result));
  while (Date.now() < end && !ended) {
    // Given the program, only its own window counts: one of a program just ended may still be there.
    const size = await xwin('size', title, ...(app ? [String(app.child.pid)] : []));
    if (size) return size;
    await sleep(100);
  }
  if (!app) throw new Error(`no window titled ${title}`);
  const { stderr } = app.output();
  const state = ended ? `it ended (${ended.signal ?? `status ${ended.code}`})` : `after ${timeoutMs} ms it still runs; ${threadStates(app.child.pid)}`;
  throw new Error(`no window titled ${title}: ${state}; it printed:\n${stderr.slice(-4000)}`);
}

// Each thread's name, state and the kernel function it waits in, as /proc shows them.
function threadStates(pid) {
  try {
    return readdirSync(`/proc/${pid}/task`)
      .map((tid) => {
        const read = (file) => {
          try {
            return readFileSync(`/proc/${pid}/task/${tid}/${file}`, 'utf8').trim();
          } catch {
            return '?';
          }
        };
        const state = /^State:\s*(.*)$/m.exec(read('status'))?.[1] ?? '?';
        return `${read('comm')} ${state} ${read('wchan')}`;
      })
      .join(', ');
  } catch {
    return 'its threads could not be read';
  }
}

// Runs fn with a WebDriver session on a freshly started program; closes both afterwards.
export async function withSession(t, fn, { home = freshHome(t), args = [] } = {}) {
  const driver = await Driver.start({ env: home.env });
  let session;
  try {
    session = await driver.session(paths.binary, args);
    return await fn(session, home);
  } finally {
    if (session) await session.close();
    await driver.stop();
  }
}

/**
 * Page script giving the elements that match `selector` and that a user can reach: not those of the
 * router's tree while it stands by, out of sight and inert, beside the page's first tree.
 */
export const reachable = (selector) => `[...document.querySelectorAll(${JSON.stringify(selector)})].filter((e) => !e.closest('[inert]'))`;

/**
 * The program's window on the screen (see programWindow for `program`), and where in it the page of
 * the given size starts (pageX, pageY): the page fills the window below its menu bar.
 */
export async function windowOnScreen({ width, height }, program = null) {
  const { stdout } = await promisify(execFile)('xdotool', ['getwindowgeometry', '--shell', await programWindow(program)]);
  const value = (key) => Number(new RegExp(`^${key}=(\\d+)`, 'm').exec(stdout)[1]);
  const place = { x: value('X'), y: value('Y'), width: value('WIDTH'), height: value('HEIGHT') };
  return { ...place, pageX: place.x + place.width - width, pageY: place.y + place.height - height };
}

// The page's part of the screen, as the X server shows it, once two more frames have been drawn:
// what the user sees. (WebDriver's own screenshot waits for the web view to present a new frame,
// which one that paints without GL does not report while the page stands still.)
export async function saveScreenshot(session, name) {
  const inner = await session.executeAsync(
    'const done = arguments[arguments.length - 1]; requestAnimationFrame(() => requestAnimationFrame(() => done({ width: innerWidth, height: innerHeight })));',
  );
  const { pageX, pageY } = await windowOnScreen(inner);
  mkdirSync(paths.output, { recursive: true });
  const file = join(paths.output, `${name}.png`);
  await promisify(execFile)('import', ['-window', 'root', '-crop', `${inner.width}x${inner.height}+${pageX}+${pageY}`, '+repage', file]);
  return file;
}

// Lightness of the darkest pixel of a screenshot, 0 (black) to 1 (white): text makes it dark.
export async function darkestPixel(file) {
  const { stdout } = await promisify(execFile)('convert', [file, '-format', '%[fx:minima]', 'info:']);
  return Number(stdout);
}

// The time given is what a quiet machine needs; a busy one gets more (allowFor).
export async function waitUntil(check, { timeoutMs = 10000, what = 'condition', intervalMs = 100 } = {}) {
  const end = Date.now() + allowFor(timeoutMs);
  while (Date.now() < end) {
    const value = await check();
    if (value) return value;
    await sleep(intervalMs);
  }
  throw new Error(`timed out waiting for ${what}`);
}
