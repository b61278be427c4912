// The master-password derivation that every unlock runs: 600,000 PBKDF2-SHA256 iterations in the
// real web view's Web Crypto, against the same derivation with OpenSSL (Node's crypto) in this run.
import { pbkdf2Sync } from 'node:crypto';

import { withSession } from '../tests/e2e/lib/harness.mjs';
import { PAGE_WAIT_MS, failInOneLine } from './lib.mjs';

failInOneLine('unlock');

const ITERATIONS = 600_000;
const RUNS = 5;
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

const page = await withSession(null, async (session) => {
  await session.waitFor('[data-testid="desktop-screen"]', PAGE_WAIT_MS);
  return session.executeAsync(
    `const [iterations, runs, done] = arguments;
     (async () => {
       const salt = crypto.getRandomValues(new Uint8Array(16));
       const times = [];
       for (let i = 0; i < runs; i++) {
         const start = performance.now();
         const key = await crypto.subtle.importKey('raw', new TextEncoder().encode('correct horse battery staple'), 'PBKDF2', false, ['deriveBits']);
         await crypto.subtle.deriveBits({ name: 'PBKDF2', hash: 'SHA-256', salt, iterations }, key, 256);
         times.push(performance.now() - start);
       }
       done(times);
     })().catch((e) => done(String(e)));`,
    ITERATIONS,
    RUNS,
  );
});
if (!Array.isArray(page)) throw new Error(page);

const native = [];
for (let i = 0; i < RUNS; i++) {
  const start = performance.now();
  pbkdf2Sync('correct horse battery staple', Buffer.alloc(16, 1), ITERATIONS, 32, 'sha256');
  native.push(performance.now() - start);
}
console.log(`unlock: ms ${median(page).toFixed(0)} (600,000 PBKDF2-SHA256 iterations in the web view, median of ${RUNS})`);
console.log(`unlock: ms ${median(native).toFixed(0)} (the same with OpenSSL, median of ${RUNS})`);
console.log(`unlock: ratio ${(median(page) / median(native)).toFixed(2)} (web-view key derivation over OpenSSL)`);
