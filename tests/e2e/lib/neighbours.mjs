// Neighbours on the test's own network that are not the phone: one that connects and says nothing,
// one that sends noise, one that floods a port as fast as it can. And a watch over the program
// meanwhile: its resident memory, and how long its window takes to answer a call from the page.
import { randomBytes } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { connect } from 'node:net';

import { sleep } from './harness.mjs';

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
export function watchProgram(page) {
  const pid = page.app.child.pid;
  let running = true;
  const seen = { mostResident: 0, slowestMs: 0, samples: 0 };
  const loop = (async () => {
    while (running) {
      seen.mostResident = Math.max(seen.mostResident, residentBytes(pid));
      const began = performance.now();
      await page.eval('return 1;', { timeoutMs: 60000 });
      seen.slowestMs = Math.max(seen.slowestMs, performance.now() - began);
      seen.samples += 1;
      await sleep(200);
    }
  })();
  return {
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
