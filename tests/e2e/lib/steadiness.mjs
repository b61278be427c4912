// A watch over a program started with startDirect (direct.mjs) while it works: how long the page
// and the host each take to answer, and the resident memory of all the program's processes.
import { readdirSync, readFileSync } from 'node:fs';

import { allowFor, sleep } from './harness.mjs';

// The fields of /proc/<pid>/stat after the command, which is in parentheses and may hold spaces:
// [0] the state, [1] the parent, [19] the start time. Null for a process that has ended.
export function processStat(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  } catch {
    return null;
  }
}

// The program and every process it started (its web content and network processes among them).
export function programProcesses(pid) {
  const parents = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    const stat = processStat(name);
    if (stat) parents.set(Number(name), Number(stat[1]));
  }
  const family = [pid];
  for (let i = 0; i < family.length; i++) {
    for (const [child, parent] of parents) if (parent === family[i]) family.push(child);
  }
  return family;
}

/** The resident memory of the program and all its processes, in bytes. */
export function programResident(pid) {
  let total = 0;
  for (const member of programProcesses(pid)) {
    try {
      const kb = /^VmRSS:\s+(\d+) kB$/m.exec(readFileSync(`/proc/${member}/status`, 'utf8'));
      if (kb) total += Number(kb[1]) * 1024;
    } catch {
      // A process that ended meanwhile.
    }
  }
  return total;
}

/**
 * The program's resident memory once it has settled: the lowest of `samples` readings 200 ms apart
 * of the same processes that lie within 2 MiB of each other. A process the program has just
 * started (the content process for the page after the next lock) grows for a while as it loads;
 * a reading taken then would count its growth against whatever is measured next. `read` takes the
 * reading: all resident memory, or another measure of the program's processes (programAnonymous).
 */
export async function settledProgramResident(pid, { samples = 5, timeoutMs = allowFor(30000), read = programResident } = {}) {
  const readings = [];
  const began = performance.now();
  for (;;) {
    readings.push({ members: programProcesses(pid).join(' '), bytes: read(pid) });
    const last = readings.slice(-samples);
    const bytes = last.map((reading) => reading.bytes);
    const settled = last.length === samples && last.every((reading) => reading.members === last[0].members) && Math.max(...bytes) - Math.min(...bytes) <= 2 * 1048576;
    if (settled) return Math.min(...bytes);
    if (performance.now() - began > timeoutMs) throw new Error(`the program's memory did not settle: ${readings.slice(-samples).map((reading) => Math.round(reading.bytes / 1048576)).join(', ')} MiB`);
    await sleep(200);
  }
}

/**
 * The memory the program's processes hold themselves, in bytes: their anonymous and shared-memory
 * pages, a page shared between them counted once. Not the pages of libraries they map, whose share
 * swings with whatever else on the machine maps the same library.
 */
export function programAnonymous(pid) {
  let total = 0;
  for (const member of programProcesses(pid)) {
    try {
      const rollup = readFileSync(`/proc/${member}/smaps_rollup`, 'utf8');
      for (const field of ['Pss_Anon', 'Pss_Shmem']) {
        const kb = new RegExp(`^${field}:\\s+(\\d+) kB$`, 'm').exec(rollup);
        if (kb) total += Number(kb[1]) * 1024;
      }
    } catch {
      // A process that ended meanwhile.
    }
  }
  return total;
}

// A script that waits in the page for a cheap command of the host, as the page's own calls do.
const PAGE_ASKS_HOST = "await window.webkit.messageHandlers.bryndlemar.postMessage({ cmd: 'import_picked', args: '{}' }); return 1;";

/**
 * Asks the page (a script run in it, which the host's main loop carries there and back, and which
 * waits for a command of the host) and the host alone (its menu state) in turn, about every
 * `everyMs`, and samples the program's resident memory meanwhile; `stop` gives the slowest answer
 * of each and the most memory seen.
 */
export function watchAnswers(page, { everyMs = 200 } = {}) {
  const pid = page.app.child.pid;
  const seen = { slowestPageMs: 0, slowestHostMs: 0, mostResident: programResident(pid), samples: 0 };
  const sampler = setInterval(() => {
    seen.mostResident = Math.max(seen.mostResident, programResident(pid));
  }, 100);
  const timed = async (ask) => {
    const began = performance.now();
    try {
      await ask();
    } catch {
      // An answer that never came counts with the time waited for it.
    }
    return performance.now() - began;
  };
  let running = true;
  const loop = (async () => {
    while (running) {
      seen.slowestPageMs = Math.max(seen.slowestPageMs, await timed(() => page.eval(PAGE_ASKS_HOST, { timeoutMs: 30000 })));
      seen.slowestHostMs = Math.max(seen.slowestHostMs, await timed(() => page.menuState()));
      seen.samples += 1;
      await sleep(everyMs);
    }
  })();
  return {
    async stop() {
      running = false;
      await loop;
      clearInterval(sampler);
      seen.mostResident = Math.max(seen.mostResident, programResident(pid));
      return seen;
    },
  };
}

// Keeps a process short of processor time, as a machine with far more work than cores does: stopped
// for firstStopMs and then left to run for firstRunMs, then stopped and continued in turn, running
// runMs of every stopMs + runMs. The function it gives ends this and leaves the process running.
export function starve(pid, { firstStopMs = 0, firstRunMs = 0, stopMs, runMs }) {
  let on = true;
  const turns = (async () => {
    for (let turn = 0; on; turn++) {
      try {
        process.kill(Number(pid), 'SIGSTOP');
        await sleep(turn === 0 && firstStopMs ? firstStopMs : stopMs);
      } finally {
        process.kill(Number(pid), 'SIGCONT');
      }
      await sleep(turn === 0 && firstRunMs ? firstRunMs : runMs);
    }
  })().catch(() => {}); // the process ended
  return async () => {
    on = false;
    await turns;
  };
}
