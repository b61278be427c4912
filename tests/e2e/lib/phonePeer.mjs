// The phone as a child process: the C++ phone (build/test/tests/transfer_phone) or the simulated
// phone (tools/phone-sim, on Node's own crypto). Either reads the transfer code, connects, and reports
// each step as a line; the test answers with "confirm" and "continue".
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

import { allowFor, paths } from './harness.mjs';

export function startPhone(t, args) {
  return startPeer(t, join(paths.root, 'build/test/tests/transfer_phone'), args);
}

/** `phone-sim send` with these arguments. */
export function startPhoneSim(t, args) {
  return startPeer(t, process.execPath, [join(paths.root, 'tools/phone-sim/phone-sim.cjs'), 'send', ...args]);
}

function startPeer(t, command, args) {
  const child = spawn(command, args, { stdio: ['pipe', 'pipe', 'inherit'] });
  t.after(() => child.kill('SIGKILL'));
  const lines = [];
  const waiters = [];
  createInterface({ input: child.stdout }).on('line', (line) => {
    lines.push(line);
    for (const waiter of [...waiters]) waiter();
  });
  const exit = once(child, 'exit').then(([code]) => code);
  return {
    lines,
    exit,
    send(command) {
      child.stdin.write(`${command}\n`);
    },
    endInput() {
      child.stdin.end();
    },
    // The first line matching pattern (already seen or still to come); its match. The time given is
    // what a quiet machine needs.
    line(pattern, timeoutMs = 30000) {
      return new Promise((resolve, reject) => {
        const check = () => {
          for (const line of lines) {
            const match = line.match(pattern);
            if (match) {
              waiters.splice(waiters.indexOf(check), 1);
              clearTimeout(timer);
              resolve(match);
              return;
            }
          }
        };
        const timer = setTimeout(() => {
          waiters.splice(waiters.indexOf(check), 1);
          reject(new Error(`the phone did not say ${pattern} (it said: ${lines.join(' | ')})`));
        }, allowFor(timeoutMs));
        waiters.push(check);
        check();
      });
    },
  };
}
