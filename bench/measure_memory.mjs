// Memory of the program against a bare WebKitGTK view: the proportional set size (PSS) of each
// program with every process it started (host or bare view, web content, network), idle on the
// unlock screen against the bare view showing one line, and with a 10,000-item vault unlocked and
// its list shown against the bare view showing the same titles as a plain list. BENCH_VERBOSE=1
// prints each process's figures to stderr.
import { spawn } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { freshHome, sleep, waitUntil } from '../tests/e2e/lib/harness.mjs';
import { startDirect } from '../tests/e2e/lib/direct.mjs';
import { homeWithVault } from '../tests/e2e/lib/vaultFixture.mjs';
import { PAGE_WAIT_MS, failInOneLine, removeTree } from './lib.mjs';
import { buildVault } from './vault.mjs';

failInOneLine('memory');

const [baselineBinary] = process.argv.slice(2);
const PASSWORD_FIELD = 'input[aria-label="Master password"]';
const LIST_SHOWN = 'return !!document.querySelector("[data-desktop-list] [role=list] [role=button]") && !document.querySelector("[data-desktop-list] [aria-label=Loading]");';
// A web view keeps working for a moment after it has drawn (collecting garbage, dropping what the
// load needed); the figures are taken once they have settled.
const SETTLE_MS = 5000;
const SAMPLES = 3;

// A process and every process it started, as /proc shows them.
function processTree(root) {
  const children = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const parent = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      children.set(parent, [...(children.get(parent) ?? []), Number(entry)]);
    } catch {}
  }
  const tree = [];
  const visit = (pid) => {
    tree.push(pid);
    for (const child of children.get(pid) ?? []) visit(child);
  };
  visit(root);
  return tree;
}

function rollup(pid) {
  const text = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
  const kb = (field) => Number(new RegExp(`^${field}:\\s+(\\d+) kB`, 'm').exec(text)?.[1] ?? 0);
  const name = readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
  return { pid, name, pss: kb('Pss'), anonymous: kb('Anonymous') };
}

// The settled figures of a program's processes: after the settling time, the smallest total of a
// few samples a second apart (a sample can catch a collection half done).
async function measure(root, what) {
  await sleep(SETTLE_MS);
  let best = null;
  for (let i = 0; i < SAMPLES; i++) {
    if (i > 0) await sleep(1000);
    const processes = processTree(root).flatMap((pid) => {
      try {
        return [rollup(pid)];
      } catch {
        return [];
      }
    });
    const total = processes.reduce((sum, p) => sum + p.pss, 0);
    if (!best || total < best.total) best = { total, processes };
  }
  if (process.env.BENCH_VERBOSE) {
    console.error(`${what}: ${best.processes.map((p) => `${p.name} ${(p.pss / 1024).toFixed(1)}`).join(', ')} MB PSS`);
  }
  return best;
}

async function measureBaseline(titles) {
  const child = spawn(baselineBinary, titles ? [titles] : [], { stdio: ['ignore', 'pipe', 'ignore'] });
  let out = '';
  child.stdout.on('data', (d) => (out += d));
  try {
    await waitUntil(() => out.includes('ready'), { timeoutMs: PAGE_WAIT_MS, what: 'the bare view to draw its page' });
    return await measure(child.pid, titles ? 'bare view with the titles' : 'bare view');
  } finally {
    child.kill('SIGKILL');
  }
}

async function measureProgram(built) {
  const home = homeWithVault(null, built);
  const cleanups = [];
  try {
    const page = await startDirect({ after: (fn) => cleanups.push(fn) }, { home, env: { BRYNDLEMAR_TEST_RELEASE_VIEW: '1' } });
    await page.waitFor(`return document.activeElement === document.querySelector('${PASSWORD_FIELD}');`, 'the unlock screen', PAGE_WAIT_MS);
    const idle = await measure(page.app.child.pid, 'program on the unlock screen');
    await page.type(built.password);
    await page.key('Return');
    await page.waitFor(LIST_SHOWN, 'the vault list', 120000);
    const unlocked = await measure(page.app.child.pid, 'program with the vault open');
    const host = unlocked.processes.find((p) => p.pid === page.app.child.pid);
    return { idle, unlocked, hostAnonymous: host.anonymous };
  } finally {
    for (const cleanup of cleanups) await cleanup();
    removeTree(home.home);
  }
}

const mb = (kb) => (kb / 1024).toFixed(0);
const scratch = mkdtempSync(join(tmpdir(), 'bd-bench-memory-'));
let built;
try {
  built = await buildVault(scratch);
  const titles = join(scratch, 'titles.txt');
  writeFileSync(titles, built.items.map((item) => item.title.replace(/\s+/g, ' ')).join('\n'));
  const program = await measureProgram(built);
  const bare = await measureBaseline(null);
  const bareList = await measureBaseline(titles);
  const items = built.items.length.toLocaleString('en-US');
  console.log(`memory: mb ${mb(program.idle.total)} (program idle on the unlock screen: host, web and network processes, PSS)`);
  console.log(`memory: mb ${mb(bare.total)} (bare WebKitGTK view showing one line, all its processes, PSS)`);
  console.log(`memory: mb ${mb(program.unlocked.total)} (program with ${items} items unlocked and their list shown, PSS)`);
  console.log(`memory: mb ${mb(bareList.total)} (bare WebKitGTK view showing the same ${items} titles as a list, PSS)`);
  console.log(`memory: mb ${mb(program.hostAnonymous)} (the host process's own anonymous memory, vault open)`);
  console.log(`memory: ratio ${(program.idle.total / bare.total).toFixed(2)} (program idle on the unlock screen over bare view)`);
  console.log(`memory: ratio ${(program.unlocked.total / bareList.total).toFixed(2)} (program with the vault open over bare view with the titles)`);
} finally {
  removeTree(scratch);
  if (built) removeTree(built.home.home);
}
