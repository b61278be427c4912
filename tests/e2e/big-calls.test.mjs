// e2e: alone
// Calls of 50 MB from the page on both paths while every core is kept busy, as a hostile or broken
// page could make them: the program answers each one (a refusal is an answer) and runs on. A message
// that large is refused before the host reads it; the same arguments as a request body are taken.
// It keeps every core busy itself, so nothing may run beside it.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { availableParallelism } from 'node:os';
import { test } from 'node:test';

import { withSession } from './lib/harness.mjs';
import { post } from './lib/page.mjs';

const CALLS = 20;
const SIZE = 50_000_000;

// One busy loop per core until the test ends; each also ends by itself after a while.
function busyCores(t) {
  const loops = [];
  for (let i = 0; i < availableParallelism(); i++) {
    loops.push(spawn('timeout', ['600', 'sh', '-c', 'while :; do :; done'], { stdio: 'ignore' }));
  }
  t.after(() => loops.forEach((loop) => loop.kill('SIGTERM')));
}

// Each path in a test of its own, each with a program of its own, so that a failure names its path.
const PATHS = [
  { path: 'message', answer: { err: 'Command db_all refused: its arguments are too large for a message' } },
  {
    path: 'bytes',
    answer: { status: 400, err: { code: 'no-database', message: "There's no vault on this computer yet. Import your phone backup first." } },
  },
];

for (const { path, answer } of PATHS) {
  test(`calls of 50 MB on the ${path} path are answered on busy cores, and the program runs on`, async (t) => {
    await withSession(t, async (session) => {
      // A start on cores this busy takes long.
      await session.waitFor('[data-testid="desktop-screen"]', 120000);
      // Each call may take longer than the driver's usual 30 s here.
      await session.request('POST', '/timeouts', { script: 300000 });
      await session.execute(`window.__bigArgs = JSON.stringify({ sql: "select 1 -- " + "x".repeat(${SIZE}), params: [] });`);
      busyCores(t);
      const call = () =>
        session.executeAsync(
          'const [path, done] = arguments; const args = window.__bigArgs;' +
            'const answer = path === "message"' +
            '  ? window.webkit.messageHandlers.bryndlemar.postMessage({ cmd: "db_all", args })' +
            '  : fetch("/__ipc/db_all", { method: "POST", headers: { "content-type": "application/json" }, body: args })' +
            '      .then(async (r) => ({ status: r.status, err: JSON.parse(await r.text()) }));' +
            'answer.then(done, (e) => done({ transport: String(e) }));',
          path,
        );
      for (let i = 0; i < CALLS; i++) {
        const began = Date.now();
        assert.deepEqual(await call(), answer, `call ${i}`);
        // Printed as it goes, so that a run cut short shows how far it came.
        console.log(`${path} call ${i}: ${Date.now() - began} ms`);
      }
      assert.deepEqual(await post(session, 'lock_cause_take'), { ok: null }, 'the program still answers');
    });
  });
}
