// Where a text lies in another process's memory: every page of its writable mappings that is in
// memory or swapped out, read through /proc/<pid>/mem (the tests run as root, who may read any
// process). Pages never touched are left alone: reading them would only fault them in.
import { closeSync, openSync, readFileSync, readSync } from 'node:fs';

const PAGE = 4096;
const PRESENT = 1n << 63n;
const SWAPPED = 1n << 62n;

// Writable mappings that hold anything: [start, end, name].
function residentMappings(pid) {
  const mappings = [];
  let current = null;
  for (const line of readFileSync(`/proc/${pid}/smaps`, 'utf8').split('\n')) {
    const header = /^([0-9a-f]+)-([0-9a-f]+) (\S+) \S+ \S+ \S+\s*(.*)$/.exec(line);
    if (header) {
      current = header[3].startsWith('rw') ? [Number.parseInt(header[1], 16), Number.parseInt(header[2], 16), header[4] || '[anonymous]'] : null;
      continue;
    }
    const rss = /^(Rss|Swap):\s+(\d+) kB$/.exec(line);
    if (current && rss && Number(rss[2]) > 0) {
      mappings.push(current);
      current = null;
    }
  }
  return mappings;
}

// Runs of pages in memory or swap within [start, end): [from, to].
function presentRuns(pagemap, start, end) {
  const pages = (end - start) / PAGE;
  const entries = Buffer.alloc(pages * 8);
  readSync(pagemap, entries, 0, entries.length, (start / PAGE) * 8);
  const runs = [];
  for (let i = 0; i < pages; i++) {
    const entry = entries.readBigUInt64LE(i * 8);
    if ((entry & (PRESENT | SWAPPED)) === 0n) continue;
    const from = start + i * PAGE;
    const last = runs[runs.length - 1];
    if (last && last[1] === from) last[1] = from + PAGE;
    else runs.push([from, from + PAGE]);
  }
  return runs;
}

/**
 * Each place `text` occurs in the writable memory of the process: its address, the mapping's name,
 * and `around` bytes on either side of it.
 */
export function findInMemory(pid, text, around = 32) {
  const needle = Buffer.from(text);
  const found = [];
  const mem = openSync(`/proc/${pid}/mem`, 'r');
  const pagemap = openSync(`/proc/${pid}/pagemap`, 'r');
  try {
    for (const [start, end, region] of residentMappings(pid)) {
      let runs;
      try {
        runs = presentRuns(pagemap, start, end);
      } catch {
        continue;
      }
      for (const [from, to] of runs) {
        const buffer = Buffer.alloc(to - from);
        let got = 0;
        try {
          got = readSync(mem, buffer, 0, buffer.length, from);
        } catch {
          continue; // a mapping the kernel does not let us read ([vvar] and the like)
        }
        const read = buffer.subarray(0, got);
        for (let i = read.indexOf(needle); i >= 0; i = read.indexOf(needle, i + 1)) {
          const before = read.subarray(Math.max(0, i - around), i);
          const after = read.subarray(i + needle.length, i + needle.length + around);
          found.push({ address: (from + i).toString(16), region, before, after });
        }
      }
    }
  } finally {
    closeSync(mem);
    closeSync(pagemap);
  }
  return found;
}
