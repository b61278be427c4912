// Times exec to first rendered frame for the program and the bare baseline, alternating runs,
// and prints the medians and their ratio.
import { spawn } from 'node:child_process';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { failInOneLine, removeTree } from './lib.mjs';

failInOneLine('startup');

const [program, baseline, runsText] = process.argv.slice(2);
const runs = Number(runsText ?? 9);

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
    const timer = setTimeout(() => child.kill('SIGKILL'), 60000);
    child.stdout.on('data', (d) => (out += d));
    // 'close', not 'exit': the web view's helpers hold the output pipe until they are gone too.
    child.on('close', () => {
      clearTimeout(timer);
      removeTree(home);
      const match = out.match(/first-frame (\d+)/);
      if (!match) return reject(new Error(`${binary} reported no frame`));
      resolve(Number(BigInt(match[1]) - started) / 1000);
    });
  });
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
for (let i = 0; i < runs; i++) {
  programTimes.push(await once(program, { BRYNDLEMAR_TEST_FIRST_FRAME: 'quit' }));
  baselineTimes.push(await once(baseline, {}));
}
const p = median(programTimes);
const b = median(baselineTimes);
console.log(`startup: ms ${p.toFixed(0)} (program, exec to first frame, median of ${runs})`);
console.log(`startup: ms ${b.toFixed(0)} (bare WebKitGTK view, exec to first frame, median of ${runs})`);
console.log(`startup: ratio ${(p / b).toFixed(2)} (program over bare WebKitGTK view)`);
