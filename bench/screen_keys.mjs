// Keystrokes as the user sees them: each key goes through the X server (XTest) and is timed to the
// first change of a region of the screen (bench/key_to_screen.c); a bare web view echoing keys into
// a text field (bench/echo_view.cpp), in a window beside the program's, is measured the same way as
// the baseline, a word at a time in turn with the program, so that both see the same load.
// Stamps each page takes (its keydown, the end of its first frame painted after the change), on the
// same clock as the screen's, split each key into its three stages: to the page, in the page, and
// from the page's frame to the screen.
import { execFile, spawn } from 'node:child_process';
import { once } from 'node:events';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { promisify } from 'node:util';

import { paths, sleep } from '../tests/e2e/lib/harness.mjs';

const run = promisify(execFile);
const BENCH_BUILD = join(paths.binary, '..', 'bench');

// Four-digit numbers typed one digit at a time and taken back: over the vault's "Login <n>" items
// each digit narrows the results and each BackSpace widens them, down to no search at all.
const WORDS = ['4271', '8093', '1358', '6620', '2947', '7714', '3586', '9102', '5439', '1875', '6208', '3961', '8527'];
// The pause after each key: the next one goes once the previous one's work is long done.
export const SCREEN_PACE_MS = 150;
// The watched region, the same size for the program and the baseline: each read of it costs the X
// server, which also draws what is being waited for, the same.
export const REGION = { width: 300, height: 150 };
// Where the baseline's window goes: beside the program's, on the benchmark's wide screen.
const BASELINE_AT = 1260;

/** The words, each as its keys (X keysym names) with the search text after each. */
export function screenWords() {
  return WORDS.map((word) => {
    const keys = [];
    for (let i = 1; i <= word.length; i++) keys.push({ key: word[i - 1], query: word.slice(0, i) });
    for (let i = word.length - 1; i >= 0; i--) keys.push({ key: 'BackSpace', query: word.slice(0, i) });
    return keys;
  });
}

/** The first mapped window with exactly this title, as a number, and its size. */
export async function windowOf(title) {
  const { stdout } = await run('xdotool', ['search', '--onlyvisible', '--name', `^${title}$`]);
  const id = stdout.trim().split('\n')[0];
  if (!id) throw new Error(`no window titled ${title}`);
  const { stdout: shape } = await run('xdotool', ['getwindowgeometry', '--shell', id]);
  const value = (name) => Number(new RegExp(`^${name}=(\\d+)$`, 'm').exec(shape)?.[1]);
  return { id, width: value('WIDTH'), height: value('HEIGHT') };
}

/** The keys go to this window from now on; the pointer leaves every window, so that no hover
 * changes what is watched, and the focus change is drawn before the next key. */
export async function focusOn(windowId) {
  await run('xdotool', ['windowfocus', '--sync', windowId]);
  await run('xdotool', ['mousemove', '2479', '899']);
  await sleep(400);
}

/** A running key_to_screen over the REGION of the window at x, y (the window's coordinates). */
export async function startProbe(windowId, { x, y }) {
  const box = [x, y, REGION.width, REGION.height].map((v) => String(Math.round(v)));
  const child = spawn(join(BENCH_BUILD, 'key_to_screen'), [String(windowId), ...box], { stdio: ['pipe', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  const lines = createInterface({ input: child.stdout })[Symbol.asyncIterator]();
  const ask = async (command) => {
    child.stdin.write(`${command}\n`);
    const { value, done } = await lines.next();
    if (done) throw new Error(`key_to_screen ended: ${stderr.trim() || 'no answer'}`);
    if (value.startsWith('error')) throw new Error(`key_to_screen: ${value.slice(6)}`);
    return value;
  };
  return {
    /** Milliseconds from the key to the region's first change and the wall-clock time it was seen,
     * or null when the region did not change. */
    async key(name) {
      const answer = await ask(`key ${name}`);
      if (answer === 'timeout') return null;
      const [, ms, , at] = answer.split(' ');
      return { ms: Number(ms), at: Number(at) };
    },
    async type(name) {
      await ask(`type ${name}`);
    },
    async save(file) {
      await ask(`save ${file}`);
    },
    async close() {
      child.stdin.end();
      await once(child, 'exit');
    },
  };
}

/** A key's stages from the screen's figure and the page's stamps (wall-clock milliseconds). */
export function stages({ ms, at }, keydown, painted) {
  return { ms, toPage: keydown - (at - ms), inPage: painted - keydown, toScreen: at - painted };
}

/** The bare web view, beside the program's window; type() times one key to its echo on the screen. */
export async function startEchoView() {
  const env = { ...process.env, NO_AT_BRIDGE: '1' };
  const child = spawn(join(BENCH_BUILD, 'echo_view'), [String(BASELINE_AT), '0'], { stdio: ['pipe', 'pipe', 'pipe'], env });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  const exited = once(child, 'exit');
  const stop = async () => {
    child.stdin.end();
    child.kill('SIGTERM');
    await exited;
  };
  const lines = createInterface({ input: child.stdout })[Symbol.asyncIterator]();
  const ready = await Promise.race([lines.next(), sleep(90_000).then(() => ({ done: true }))]);
  if (ready.done || !ready.value?.startsWith('ready ')) {
    await stop();
    throw new Error(`the bare web view did not start: ${stderr.trim().slice(-300)}`);
  }
  const [, id, x, y] = ready.value.split(' ');
  const probe = await startProbe(id, { x: Number(x), y: Number(y) });
  return {
    id,
    async type(key) {
      const seen = await probe.key(key);
      if (seen === null) throw new Error(`the bare web view did not echo ${key}`);
      await sleep(SCREEN_PACE_MS);
      child.stdin.write('stamps\n');
      const { value } = await lines.next();
      const stamps = JSON.parse(value?.startsWith('stamps ') ? value.slice(7) : '[]');
      if (stamps.length !== 1) throw new Error(`the bare web view stamped ${stamps.length} frames for ${key}`);
      return stages(seen, ...stamps[0]);
    },
    async close() {
      await probe.close();
      await stop();
    },
  };
}
