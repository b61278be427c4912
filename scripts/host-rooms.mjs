#!/usr/bin/env node
// Checks the host's rooms: every file lies in a room, no file includes one from a room above its
// own, and no two modules (a header with its source) include each other, directly or through others.
//
//   node scripts/host-rooms.mjs [host folder]   checks the tree (default: host/ beside scripts/)
//   node scripts/host-rooms.mjs --self-test     proves on small trees that each fault is caught
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

// Bottom to top; a file may include its own room and the rooms below it. Paths are relative to host/:
// a folder ends in "/", anything else names single files at the top of host/.
export const ROOMS = [
  ['framework', ['framework/']],
  ['store', ['store/']],
  ['transfer', ['transfer/']],
  ['updates', ['updates/']],
  ['system', ['system/']],
  ['services', ['services/']],
  ['lock', ['lock/']],
  ['context', ['app_handle.h', 'states.h']],
  ['shell', ['shell/']],
  ['commands', ['commands/']],
  ['life cycle', ['app.h', 'app.cpp', 'main.cpp']],
];

const SOURCE = /\.(h|cpp)$/;
const INCLUDE = /^\s*#\s*include\s+"([^"]+)"/gm;

function roomOf(relative) {
  for (let rank = 0; rank < ROOMS.length; rank++) {
    for (const place of ROOMS[rank][1]) {
      if (place.endsWith('/') ? relative.startsWith(place) : relative === place) return rank;
    }
  }
  return -1;
}

function walk(dir, found = []) {
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) walk(full, found);
    else if (SOURCE.test(entry.name)) found.push(full);
  }
  return found;
}

// A quoted include is looked for beside the file, then from host/; anything else (config/, the
// generated headers) lies outside the host and is not a room.
function resolve(host, file, name) {
  for (const base of [path.dirname(file), host]) {
    const candidate = path.join(base, name);
    if (fs.existsSync(candidate)) return path.relative(host, candidate);
  }
  return null;
}

const moduleOf = (relative) => relative.replace(SOURCE, '');

/** The faults of the host tree at `host`, one line each; empty when the rooms hold. */
export function check(host) {
  const faults = [];
  const edges = new Map();
  for (const file of walk(host).sort()) {
    const relative = path.relative(host, file);
    const rank = roomOf(relative);
    if (rank < 0) {
      faults.push(`${relative}: in no room`);
      continue;
    }
    const from = moduleOf(relative);
    if (!edges.has(from)) edges.set(from, new Set());
    for (const [, name] of fs.readFileSync(file, 'utf8').matchAll(INCLUDE)) {
      const target = resolve(host, file, name);
      if (target === null) continue;
      const targetRank = roomOf(target);
      if (targetRank > rank) {
        faults.push(`${relative}: includes ${target} of ${ROOMS[targetRank][0]}, above its own room ${ROOMS[rank][0]}`);
      }
      if (moduleOf(target) !== from) edges.get(from).add(moduleOf(target));
    }
  }
  faults.push(...cycles(edges).map((cycle) => `include cycle: ${cycle.join(' -> ')}`));
  return faults;
}

// A cycle for each include that leads back onto the path of a depth-first walk.
function cycles(edges) {
  const found = [];
  const state = new Map();  // module -> 'open' while on the walk's path, 'done' after
  const trail = [];
  const visit = (node) => {
    state.set(node, 'open');
    trail.push(node);
    for (const next of edges.get(node) ?? []) {
      if (state.get(next) === 'open') found.push([...trail.slice(trail.indexOf(next)), next]);
      else if (!state.has(next)) visit(next);
    }
    trail.pop();
    state.set(node, 'done');
  };
  for (const node of [...edges.keys()].sort()) if (!state.has(node)) visit(node);
  return found;
}

function selfTest() {
  const cases = [
    { name: 'calls run downward', files: { 'shell/menu.cpp': '#include "lock/lock.h"', 'lock/lock.h': '' }, faults: [] },
    {
      name: 'a lower room includes a higher one',
      files: { 'lock/lock.cpp': '#include "shell/window.h"', 'shell/window.h': '' },
      faults: ['lock/lock.cpp: includes shell/window.h of shell, above its own room lock'],
    },
    {
      name: 'two modules of one room include each other through a third',
      files: {
        'shell/window.cpp': '#include "shell/handover.h"',
        'shell/handover.cpp': '#include "shell/menu.h"',
        'shell/menu.cpp': '#  include "window.h"',
        'shell/window.h': '',
        'shell/handover.h': '',
        'shell/menu.h': '',
      },
      faults: ['include cycle: shell/handover -> shell/menu -> shell/window -> shell/handover'],
    },
    { name: 'a loose file', files: { 'clipboard.cpp': '' }, faults: ['clipboard.cpp: in no room'] },
  ];
  let failed = 0;
  for (const { name, files, faults } of cases) {
    const host = fs.mkdtempSync(path.join(os.tmpdir(), 'host-rooms-'));
    for (const [file, text] of Object.entries(files)) {
      fs.mkdirSync(path.dirname(path.join(host, file)), { recursive: true });
      fs.writeFileSync(path.join(host, file), text + '\n');
    }
    const got = check(host);
    fs.rmSync(host, { recursive: true });
    if (JSON.stringify(got) !== JSON.stringify(faults)) {
      failed++;
      console.error(`${name}: expected ${JSON.stringify(faults)}, got ${JSON.stringify(got)}`);
    }
  }
  return failed === 0;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  if (process.argv[2] === '--self-test') {
    process.exit(selfTest() ? 0 : 1);
  }
  const host = process.argv[2] ?? path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'host');
  const faults = check(host);
  for (const fault of faults) console.error(fault);
  process.exit(faults.length === 0 ? 0 : 1);
}
