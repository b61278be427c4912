// Command transport costs in the real web view: a no-op JSON command's round trip and import_read
// pieces through the byte transport, against fetching embedded assets in the same page and run.
import { readdirSync, statSync, writeFileSync } from 'node:fs';
import { join, relative } from 'node:path';

import { freshHome, paths, withSession } from '../tests/e2e/lib/harness.mjs';
import { PAGE_WAIT_MS, failInOneLine, removeTree } from './lib.mjs';

failInOneLine('ipc');

const home = freshHome(null);
const backup = join(home.home, 'bench.bryndlemar');
writeFileSync(backup, Buffer.alloc(64 * 1024 * 1024, 0x5a));
home.env.BRYNDLEMAR_TEST_DIALOG_ANSWER = backup;

// The exported files by size, to fetch ones near the piece sizes.
const files = [];
const walk = (dir) => {
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) walk(path);
    else files.push({ key: '/' + relative(paths.webDist, path), size: statSync(path).size });
  }
};
walk(paths.webDist);
const nearest = (size) => files.reduce((best, f) => (Math.abs(f.size - size) < Math.abs(best.size - size) ? f : best));
const tiny = files.reduce((best, f) => (f.size < best.size ? f : best));
const large = files.reduce((best, f) => (f.size > best.size ? f : best));
const small = nearest(64 * 1024);

const PAGE = `
const [tiny, small, large, done] = arguments;
const post = (cmd, args) => window.webkit.messageHandlers.bryndlemar.postMessage({ cmd, args: JSON.stringify(args) });
const read = (offset, length) => fetch('/__ipc/import_read', { method: 'POST', headers: { 'content-type': 'application/json' },
  body: JSON.stringify({ offset, length }) }).then((r) => r.arrayBuffer());
const asset = (key) => fetch(key).then((r) => r.arrayBuffer());
async function time(runs, fn) {
  for (let i = 0; i < 5; i++) await fn(i);
  const start = performance.now();
  let bytes = 0;
  for (let i = 0; i < runs; i++) bytes += (await fn(i))?.byteLength ?? 0;
  return { ms: (performance.now() - start) / runs, bytes: bytes / runs };
}
(async () => {
  await post('import_pick', {});
  const out = {};
  out.noop = await time(400, () => post('import_picked', {}));
  out.version = await time(400, () => post('plugin:app|version', {}));
  out.tiny = await time(400, () => asset(tiny));
  out.read1m = await time(60, (i) => read((i % 60) * 1048576, 1048576));
  out.large = await time(60, () => asset(large));
  out.read64k = await time(400, (i) => read((i % 1000) * 65536, 65536));
  out.small = await time(400, () => asset(small));
  done(out);
})().catch((e) => done({ error: String(e) }));
`;

let result;
try {
  result = await withSession(null, (session) => session.waitFor('[data-testid="desktop-screen"]', PAGE_WAIT_MS).then(() =>
    session.executeAsync(PAGE, tiny.key, small.key, large.key)), { home });
} finally {
  removeTree(home.home);
}
if (result.error) throw new Error(result.error);

const perMiB = (r) => (r.ms / r.bytes) * 1048576;
const us = (ms) => (ms * 1000).toFixed(0);
console.log(`ipc: us ${us(result.noop.ms)} (no-op command round trip, import_picked through a worker)`);
console.log(`ipc: ratio ${(result.noop.ms / result.tiny.ms).toFixed(2)} (no-op command round trip over fetching a ${tiny.size}-byte embedded asset)`);
console.log(`ipc: ms ${result.read1m.ms.toFixed(2)} (one 1 MiB import_read)`);
console.log(`ipc: ratio ${(perMiB(result.read1m) / perMiB(result.large)).toFixed(2)} (1 MiB import_read over fetching a ${large.size}-byte embedded asset, per byte)`);
console.log(`ipc: ms ${result.read64k.ms.toFixed(3)} (one 64 KiB import_read)`);
console.log(`ipc: ratio ${(perMiB(result.read64k) / perMiB(result.small)).toFixed(2)} (64 KiB import_read over fetching a ${small.size}-byte embedded asset, per byte)`);
