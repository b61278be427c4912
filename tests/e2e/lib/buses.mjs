// A private system bus and a test peer that plays the desktop's lock services on it and on the
// session bus of the test run, and a watch over what the program's lock-events thread asks of both.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

import { paths, waitUntil } from './harness.mjs';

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

// What the program's lock-events thread asks of each bus before it takes a signal: a match rule for
// each signal it watches (told by the words the rule holds) and who owns each service that sends
// them. It asks in turn, each answer awaited, on a connection of its own; a signal sent once the bus
// has answered the last question reaches it after those answers, so it is taken.
const LOCK_SETUP = {
  DBUS_SYSTEM_BUS_ADDRESS: {
    rules: [["member='PrepareForSleep'"], ["member='Lock'", "path='/org/freedesktop/login1/session/"]],
    owners: ['org.freedesktop.login1'],
  },
  DBUS_SESSION_BUS_ADDRESS: {
    rules: [
      ["interface='org.freedesktop.ScreenSaver'", "member='ActiveChanged'"],
      ["interface='org.gnome.ScreenSaver'", "member='ActiveChanged'"],
    ],
    owners: ['org.freedesktop.ScreenSaver', 'org.gnome.ScreenSaver'],
  },
};

// The match rules added and the owners asked for on a bus, by each connection, as a monitor of
// the bus sees the calls; resolves once the monitor is in place.
async function watchBusQuestions(t, address) {
  const monitor = spawn(
    'busctl',
    [
      `--address=${address}`,
      'monitor',
      '--json=short',
      "--match=type='method_call',interface='org.freedesktop.DBus',member='AddMatch'",
      "--match=type='method_call',interface='org.freedesktop.DBus',member='GetNameOwner'",
    ],
    { stdio: ['ignore', 'pipe', 'pipe'] },
  );
  t.after(() => monitor.kill());
  const asked = new Map();
  createInterface({ input: monitor.stdout }).on('line', (line) => {
    const { sender, member, payload } = JSON.parse(line);
    if (!asked.has(sender)) asked.set(sender, { rules: [], owners: [] });
    asked.get(sender)[member === 'AddMatch' ? 'rules' : 'owners'].push(payload.data[0]);
  });
  // busctl says so once the bus has made it a monitor.
  const said = [];
  await new Promise((resolve, reject) => {
    createInterface({ input: monitor.stderr }).on('line', (line) => {
      said.push(line);
      if (line.startsWith('Monitoring bus message stream')) resolve();
    });
    monitor.on('exit', (code) => reject(new Error(`busctl monitor ended (${code}): ${said.join(' ')}`)));
  });
  return asked;
}

/**
 * Watches both buses of `env` from before the program starts; `ready()` waits until one connection
 * of the program's on each has added every rule of the lock-events thread and asked for every
 * owner, after which the thread takes a lock signal sent on either.
 */
export async function watchLockSetup(t, env) {
  const buses = await Promise.all(
    Object.entries(LOCK_SETUP).map(async ([variable, wanted]) => ({ wanted, asked: await watchBusQuestions(t, env[variable]) })),
  );
  const done = ({ wanted, asked }) =>
    [...asked.values()].some(
      ({ rules, owners }) =>
        wanted.rules.every((words) => rules.some((rule) => words.every((word) => rule.includes(word)))) &&
        wanted.owners.every((owner) => owners.includes(owner)),
    );
  return {
    ready: () => waitUntil(() => buses.every(done), { what: "the lock-events thread's rules on both buses", timeoutMs: 30000, intervalMs: 20 }),
  };
}
