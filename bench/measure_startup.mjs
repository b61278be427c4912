// Times exec to the first frame of the real first screen for the program and exec to the first
// frame for the bare baseline, alternating runs, and prints the medians and their ratio; and weighs
// the script the program's page loaded before its first screen was drawn.
import { spawn } from 'node:child_process';
import { mkdtempSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { extname, join } from 'node:path';

import { failInOneLine, removeTree } from './lib.mjs';

failInOneLine('startup');

const [program, baseline, dist, runsText] = process.argv.slice(2);
const runs = Number(runsText ?? 9);
const SCRIPT = new Set(['.js', '.mjs']);

function once(binary, extraEnv) {
  const home = mkdtempSync(join(tmpdir(), 'bd-bench-'));
  const env = {
    ...process.env,
    ...extraEnv,
    // Without a shader cache the web process leaves nothing to write after the program quits.
    MESA_SHADER_CACHE_DISABLE: 'true',
    HOME: home,
    XDG_DATA_HOME: join(home, 'share'),
    XDG_CACHE_HOME: join(home, 'cache'),
    XDG_CONFIG_HOME: join(home, 'config'),
  };
  return new Promise((resolve, reject) => {
    const started = process.hrtime.bigint() / 1000n; // CLOCK_MONOTONIC, as g_get_monotonic_time
    const child = spawn(binary, [], { env, stdio: ['ignore', 'pipe', 'ignore'] });
    let out = '';
    const timer = setTimeout(() => child.kill('SIGKILL'), 90000);
    child.stdout.on('data', (d) => (out += d));
    // 'close', not 'exit': the web view's helpers hold the output pipe until they are gone too.
    child.on('close', () => {
      clearTimeout(timer);
      removeTree(home);
      const frame = out.match(/^first-frame (\d+)$/m);
      if (!frame) return reject(new Error(`${binary} reported no frame`));
      const drawn = out.match(/^first-screen-drawn (\d+)$/m);
      const assets = [...out.matchAll(/^asset (\d+) (\S+)$/gm)].map(([, at, path]) => ({ at: Number(at), path }));
      resolve({ ms: Number(BigInt(frame[1]) - started) / 1000, drawn: drawn ? Number(drawn[1]) : null, assets });
    });
  });
}

// The script files the page asked for before its first screen was drawn, as exported.
function firstScript({ drawn, assets }) {
  if (drawn === null) throw new Error('the program did not say when its first screen was drawn');
  const files = [...new Set(assets.filter((a) => a.at <= drawn && SCRIPT.has(extname(a.path))).map((a) => a.path))];
  return { files, bytes: files.reduce((sum, path) => sum + statSync(join(dist, path)).size, 0) };
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
};

// One warm-up each, so both start with the same file cache.
await once(program, { BRYNDLEMAR_TEST_FIRST_FRAME: 'quit' });
await once(baseline, {});
const programTimes = [];
const baselineTimes = [];
let script = { files: [], bytes: 0 };
for (let i = 0; i < runs; i++) {
  const run = await once(program, { BRYNDLEMAR_TEST_FIRST_FRAME: 'quit' });
  programTimes.push(run.ms);
  const loaded = firstScript(run);
  if (loaded.bytes > script.bytes) script = loaded;
  baselineTimes.push((await once(baseline, {})).ms);
}
if (process.env.BENCH_VERBOSE) console.error(`first screen's script: ${script.files.join(' ')}`);
const p = median(programTimes);
const b = median(baselineTimes);
console.log(`startup: ms ${p.toFixed(0)} (program, exec to the first frame of its first screen, median of ${runs})`);
console.log(`startup: ms ${b.toFixed(0)} (bare WebKitGTK view, exec to first frame, median of ${runs})`);
console.log(`startup: ratio ${(p / b).toFixed(2)} (program over bare WebKitGTK view)`);
console.log(`startup: kb ${(script.bytes / 1000).toFixed(0)} (script the page loaded before its first screen was drawn, uncompressed, ${script.files.length} files)`);
