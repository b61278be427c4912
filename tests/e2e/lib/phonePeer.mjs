// The C++ phone (build/test/tests/transfer_phone) as a child process: it reads the transfer code,
// connects, and reports each step as a line; the test answers with "confirm" and "continue".
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

import { paths } from './harness.mjs';

export function startPhone(t, args) {
  const child = spawn(join(paths.root, 'build/test/tests/transfer_phone'), args, { stdio: ['pipe', 'pipe', 'inherit'] });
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
    // The first line matching pattern (already seen or still to come); its match.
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
        }, timeoutMs);
        waiters.push(check);
        check();
      });
    },
  };
}
