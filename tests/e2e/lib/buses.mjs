// A private system bus and a test peer that plays the desktop's lock services on it and on the
// session bus of the test run.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

import { paths } from './harness.mjs';

export async function startSystemBus(t) {
  const dir = mkdtempSync(join(tmpdir(), 'bd-system-bus-'));
  const daemon = spawn('dbus-daemon', ['--session', '--nofork', '--print-address=1', `--address=unix:path=${join(dir, 'bus')}`], {
    stdio: ['ignore', 'pipe', 'ignore'],
  });
  t.after(() => daemon.kill());
  const [line] = await once(createInterface({ input: daemon.stdout }), 'line');
  return line.trim();
}

// Lines from the peer arrive in order; send() waits for its "sent".
export async function startLockServices(t, env, { impostor = false } = {}) {
  const child = spawn(join(paths.root, 'build/test/tests/fake_lock_services'), impostor ? ['--impostor'] : [], {
    env,
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  t.after(() => child.kill());
  const lines = createInterface({ input: child.stdout });
  const waiting = [];
  lines.on('line', (line) => waiting.shift()?.(line));
  const next = () => new Promise((resolve) => waiting.push(resolve));
  const ready = await next();
  if (ready !== 'ready') throw new Error(`lock services: ${ready}`);
  return {
    async send(signal) {
      child.stdin.write(signal + '\n');
      await next();
    },
  };
}
