// Neighbours on the test's own network that are not the phone: one that connects and says nothing,
// one that sends noise, one that floods a port as fast as it can. And a watch over the program
// meanwhile: its resident memory, and how long its window takes to answer a call from the page.
import { randomBytes } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { connect } from 'node:net';

import { sleep, waitUntil } from './harness.mjs';

// Every peer dials the program's side of the namespace's link, never anything else.
export const HOST_ADDRESS = '10.213.7.1';

// The port a transfer or sync code carries (the payload's bytes 4 and 5, big-endian).
export function codePort(code) {
  const payload = Buffer.from(code.slice(code.indexOf(':', code.indexOf(':') + 1) + 1), 'base64url');
  return payload.readUInt16BE(4);
}

export function residentBytes(pid) {
  const kb = /^VmRSS:\s+(\d+) kB$/m.exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
  return Number(kb[1]) * 1024;
}

// A connection that is made and then left alone; it notes when the program ends it.
export function silentStranger(t, port) {
  const socket = connect(port, HOST_ADDRESS);
  t.after(() => socket.destroy());
  const ended = new Promise((resolve) => socket.once('close', resolve));
  socket.on('error', () => {});
  return { socket, ended };
}

// Noise that looks like nothing the protocol knows, written once: by default more than any frame
// can hold, so that it always completes one.
export function noisyStranger(t, port, noise = randomBytes(100_000)) {
  const stranger = silentStranger(t, port);
  stranger.socket.write(noise, () => {});
  return stranger;
}

// Writes up to `total` bytes as fast as the connection takes them, until they are out or the
// program ends the connection; how many went out.
export function flood(port, total) {
  return new Promise((resolve) => {
    const chunk = randomBytes(1024 * 1024);
    const socket = connect(port, HOST_ADDRESS);
    let sent = 0;
    let done = false;
    const finish = () => {
      if (done) return;
      done = true;
      socket.destroy();
      resolve(sent);
    };
    socket.on('error', finish);
    socket.on('close', finish);
    const pump = () => {
      while (!done && sent < total) {
        sent += chunk.length;
        if (!socket.write(chunk)) return socket.once('drain', pump);
      }
      if (sent >= total) socket.end(finish);
    };
    socket.on('connect', pump);
  });
}

// Samples the program every 200 ms until stopped: its resident memory, and the time a trivial
// call from the page takes to come back (the main loop and the page both have to turn for it).
// Each answer is kept with the wall-clock time it was asked at and what `body` gave in the page.
export function watchProgram(page, { body = 'return 1;' } = {}) {
  const pid = page.app.child.pid;
  let running = true;
  const seen = { mostResident: 0, slowestMs: 0, samples: 0, answers: [] };
  const loop = (async () => {
    while (running) {
      seen.mostResident = Math.max(seen.mostResident, residentBytes(pid));
      const askedAt = Date.now();
      const began = performance.now();
      const value = await page.eval(body, { timeoutMs: 60000 });
      const ms = performance.now() - began;
      seen.answers.push({ askedAt, ms, value });
      seen.slowestMs = Math.max(seen.slowestMs, ms);
      seen.samples += 1;
      await sleep(200);
    }
  })();
  return {
    seen,
    async stop() {
      running = false;
      await loop;
      return seen;
    },
  };
}

// The resident memory once it has settled: the lowest of a few samples over about two seconds.
export async function settledResident(pid) {
  let lowest = Infinity;
  for (let i = 0; i < 10; i++) {
    lowest = Math.min(lowest, residentBytes(pid));
    await sleep(200);
  }
  return lowest;
}

// The same watch over the program with nothing going on, for `samples` answers: the slowest of
// them is what answers while strangers press on the program are held against (answerBound).
export async function answersAtRest(page, samples = 25) {
  const watch = watchProgram(page);
  await waitUntil(() => watch.seen.samples >= samples, { timeoutMs: 60000, what: 'answers at rest' });
  return watch.stop();
}

// The slowest answer allowed while strangers press on the program, which has little to do for them:
// a second, as on a quiet machine, or, where this machine is slower, ten times the slowest answer
// of the same program at rest (answersAtRest), which is a few tens of milliseconds on a quiet one.
export const answerBound = (rest) => Math.max(1000, 10 * rest.slowestMs);
