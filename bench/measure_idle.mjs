// What the program costs while nothing happens: the processor time and the wakeups (voluntary and
// involuntary context switches of every thread) of the program and every process it started, over
// a minute without input, on the unlock screen and with a 10,000-item vault open and its list
// shown; against a bare WebKitGTK view in a window beside it, measured over the same minute (one
// line, then the same titles as a plain list). BENCH_VERBOSE=1 prints each program's threads, the
// busiest first, to stderr.
//
// node measure_idle.mjs vault <dir>                 restores the vault, described in <dir>/vault.json
// node measure_idle.mjs unlock|open <dir> <bare>    measures one state, into <dir>/<state>.json
// node measure_idle.mjs report <dir>                prints the figures of both states
import { execFile, spawn } from 'node:child_process';
import { readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { promisify } from 'node:util';

import { startDirect } from '../tests/e2e/lib/direct.mjs';
import { sleep, waitUntil } from '../tests/e2e/lib/harness.mjs';
import { programProcesses } from '../tests/e2e/lib/steadiness.mjs';
import { homeWithVault } from '../tests/e2e/lib/vaultFixture.mjs';
import { PAGE_WAIT_MS, failInOneLine, removeTree } from './lib.mjs';
import { buildVault } from './vault.mjs';

failInOneLine('idle');

const run = promisify(execFile);
const [mode, dir, baselineBinary] = process.argv.slice(2);
const PASSWORD_FIELD = 'input[aria-label="Master password"]';
const LIST_SHOWN = 'return !!document.querySelector("[data-desktop-list] [role=list] [role=button]") && !document.querySelector("[data-desktop-list] [aria-label=Loading]");';
// After a screen has drawn, both programs still finish what the start or the unlock set going:
// collections of the garbage the unlock left, which the engine starts up to about a minute later,
// and the clean-up of a process whose page is out of sight, which the engine runs once, two
// minutes after the page went out of sight (the program's prepared view for the next lock is never
// in sight), with the memory it gives back in the seconds after. The minute starts once both are
// over.
const SETTLE_MS = 60_000;
const HIDDEN_CLEANUP_MS = 150_000;
const MEASURE_MS = 60_000;
// Each thread is read this often, so that one ending within the minute loses little of its count.
const SAMPLE_MS = 1000;
const CLOCK_TICKS = 100;

function read(path) {
  try {
    return readFileSync(path, 'utf8');
  } catch {
    return null;
  }
}

// One thread as /proc has it now: its context switches and the processor time it ran, in
// nanoseconds (the scheduler's own account where the kernel keeps it, otherwise the clock ticks).
function threadNow(pid, tid) {
  const status = read(`/proc/${pid}/task/${tid}/status`);
  if (!status) return null;
  const count = (field) => Number(new RegExp(`^${field}:\\s+(\\d+)$`, 'm').exec(status)?.[1] ?? 0);
  let ns = Number(read(`/proc/${pid}/task/${tid}/schedstat`)?.split(' ')[0]);
  if (!Number.isFinite(ns)) {
    const stat = read(`/proc/${pid}/task/${tid}/stat`);
    if (!stat) return null;
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    ns = ((Number(fields[11]) + Number(fields[12])) * 1e9) / CLOCK_TICKS;
  }
  return {
    wakeups: count('voluntary_ctxt_switches') + count('nonvoluntary_ctxt_switches'),
    ns,
    name: read(`/proc/${pid}/task/${tid}/comm`)?.trim() ?? '?',
  };
}

// Watches a program's processes and threads, as they come and go, from now on.
function watch(rootPid) {
  // By thread, keyed with its start time: a number used again is another thread.
  const threads = new Map();
  const look = (counting) => {
    for (const pid of programProcesses(rootPid)) {
      const processName = read(`/proc/${pid}/comm`)?.trim() ?? '?';
      let tids;
      try {
        tids = readdirSync(`/proc/${pid}/task`);
      } catch {
        continue;
      }
      for (const tid of tids) {
        const stat = read(`/proc/${pid}/task/${tid}/stat`);
        const now = threadNow(pid, tid);
        if (!stat || !now) continue;
        const key = `${tid}@${stat.slice(stat.lastIndexOf(')') + 2).split(' ')[19]}`;
        const known = threads.get(key);
        // A thread that starts within the minute counts from its start.
        if (!known) threads.set(key, { process: `${processName} ${pid}`, name: now.name, first: counting ? { wakeups: 0, ns: 0 } : now, last: now });
        else known.last = now;
      }
    }
  };
  look(false);
  const timer = setInterval(() => look(true), SAMPLE_MS);
  return {
    stop() {
      clearInterval(timer);
      look(true);
      const rows = [...threads.values()].map((t) => ({
        process: t.process,
        name: t.name,
        wakeups: t.last.wakeups - t.first.wakeups,
        ns: t.last.ns - t.first.ns,
      }));
      return {
        wakeups: rows.reduce((sum, row) => sum + row.wakeups, 0),
        ns: rows.reduce((sum, row) => sum + row.ns, 0),
        rows,
      };
    },
  };
}

function report(what, figures) {
  if (!process.env.BENCH_VERBOSE) return;
  const byProcess = new Map();
  for (const row of figures.rows) {
    const sum = byProcess.get(row.process) ?? { wakeups: 0, ns: 0 };
    sum.wakeups += row.wakeups;
    sum.ns += row.ns;
    byProcess.set(row.process, sum);
  }
  console.error(`${what}: ${figures.wakeups} wakeups, ${(figures.ns / 1e6).toFixed(1)} ms in the minute`);
  for (const [name, sum] of byProcess) console.error(`  ${name}: ${sum.wakeups} wakeups, ${(sum.ns / 1e6).toFixed(1)} ms`);
  for (const row of figures.rows.filter((r) => r.wakeups > 0).sort((a, b) => b.wakeups - a.wakeups)) {
    console.error(`    ${row.process} / ${row.name}: ${row.wakeups} wakeups, ${(row.ns / 1e6).toFixed(1)} ms`);
  }
}

// How long ago a process started, in milliseconds.
function age(pid) {
  const stat = read(`/proc/${pid}/stat`);
  const uptime = read('/proc/uptime');
  if (!stat || !uptime) return 0;
  const started = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[19]) / CLOCK_TICKS;
  return (Number(uptime.split(' ')[0]) - started) * 1000;
}

// Waits until the screen shown has settled and the prepared view has had its clean-up.
async function settle(page) {
  const shown = Date.now();
  const [, prepared] = await waitUntil(async () => {
    const processes = await page.contentProcesses();
    return processes.length >= 2 ? processes : null;
  }, { timeoutMs: PAGE_WAIT_MS, what: 'the prepared view of the next lock' });
  await sleep(Math.max(shown + SETTLE_MS - Date.now(), HIDDEN_CLEANUP_MS - age(prepared)));
}

// The program and the bare view over the same minute, after both have settled.
async function measureSideBySide(programPid, barePid, what) {
  const program = watch(programPid);
  const bare = watch(barePid);
  await sleep(MEASURE_MS);
  const figures = { program: program.stop(), bare: bare.stop() };
  report(`program ${what}`, figures.program);
  report(`bare view ${what}`, figures.bare);
  return figures;
}

function startBareView(titles) {
  const child = spawn(baselineBinary, titles ? [titles] : [], { stdio: ['ignore', 'pipe', 'ignore'] });
  let out = '';
  child.stdout.on('data', (d) => (out += d));
  return {
    child,
    drawn: () => waitUntil(() => out.includes('ready'), { timeoutMs: PAGE_WAIT_MS, what: 'the bare view to draw its page' }),
  };
}

// Keys go to the program's window, as when its user has just looked at it.
async function focusProgram() {
  await run('xdotool', ['search', '--onlyvisible', '--name', '^Bryndlemar$', 'windowfocus', '--sync']);
}

// The program on a home holding the vault, at the state asked for, beside the bare view.
async function measureState(state, vault) {
  const home = homeWithVault(null, vault);
  const cleanups = [];
  const bare = startBareView(state === 'open' ? vault.titles : null);
  try {
    const page = await startDirect({ after: (fn) => cleanups.push(fn) }, { home, env: { BRYNDLEMAR_TEST_RELEASE_VIEW: '1' } });
    await page.waitFor(`return document.activeElement === document.querySelector('${PASSWORD_FIELD}');`, 'the unlock screen', PAGE_WAIT_MS);
    if (state === 'open') {
      await page.type(vault.password);
      await page.key('Return');
      await page.waitFor(LIST_SHOWN, 'the vault list', 120000);
    }
    await bare.drawn();
    await focusProgram();
    await settle(page);
    return await measureSideBySide(page.app.child.pid, bare.child.pid, state === 'open' ? 'with the vault open' : 'on the unlock screen');
  } finally {
    bare.child.kill('SIGKILL');
    for (const cleanup of cleanups) await cleanup();
    removeTree(home.home);
  }
}

const ratio = (program, bare) => (program / Math.max(bare, 1)).toFixed(2);
const cpu = (figures) => `${(figures.ns / 1e6).toFixed(0)} ms`;
const summary = ({ program, bare }) => ({ program: { wakeups: program.wakeups, ns: program.ns }, bare: { wakeups: bare.wakeups, ns: bare.ns } });

if (mode === 'vault') {
  const built = await buildVault(dir);
  const titles = join(dir, 'titles.txt');
  writeFileSync(titles, built.items.map((item) => item.title.replace(/\s+/g, ' ')).join('\n'));
  writeFileSync(join(dir, 'vault.json'), JSON.stringify({ dataDir: built.dataDir, password: built.password, items: built.items.length, titles }));
} else if (mode === 'unlock' || mode === 'open') {
  const vault = JSON.parse(readFileSync(join(dir, 'vault.json'), 'utf8'));
  writeFileSync(join(dir, `${mode}.json`), JSON.stringify(summary(await measureState(mode, vault))));
} else if (mode === 'report') {
  const { items } = JSON.parse(readFileSync(join(dir, 'vault.json'), 'utf8'));
  const locked = JSON.parse(readFileSync(join(dir, 'unlock.json'), 'utf8'));
  const open = JSON.parse(readFileSync(join(dir, 'open.json'), 'utf8'));
  const count = items.toLocaleString('en-US');
  console.log(`idle: wakeups ${locked.program.wakeups} (program on the unlock screen, all processes and threads, one minute)`);
  console.log(`idle: wakeups ${locked.bare.wakeups} (bare WebKitGTK view showing one line, same minute)`);
  console.log(`idle: wakeups ${open.program.wakeups} (program with ${count} items open and their list shown, one minute)`);
  console.log(`idle: wakeups ${open.bare.wakeups} (bare view showing the same titles as a list, same minute)`);
  console.log(`idle: cpu ${cpu(locked.program)} / ${cpu(locked.bare)} / ${cpu(open.program)} / ${cpu(open.bare)} (processor time in the same four minutes)`);
  console.log(`idle: ratio ${ratio(locked.program.wakeups, locked.bare.wakeups)} (wakeups on the unlock screen over the bare view showing one line)`);
  console.log(`idle: ratio ${ratio(open.program.wakeups, open.bare.wakeups)} (wakeups with the vault open over the bare view showing its titles)`);
  console.log(`idle: ratio ${ratio(locked.program.ns, locked.bare.ns)} (processor time on the unlock screen over the bare view showing one line)`);
  console.log(`idle: ratio ${ratio(open.program.ns, open.bare.ns)} (processor time with the vault open over the bare view showing its titles)`);
} else {
  throw new Error(`unknown mode ${mode}`);
}
