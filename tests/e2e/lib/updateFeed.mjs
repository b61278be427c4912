// A loopback HTTPS update feed for the whole-program tests (the test build's update_feed helper),
// and release packages signed with the minisign program.
import { execFile, spawn } from 'node:child_process';
import { once } from 'node:events';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { promisify } from 'node:util';

import { paths } from './harness.mjs';

const run = promisify(execFile);

export const TEST_KEY = join(paths.root, 'tests/fixtures/updates/test-release.key');
export const PLATFORM = `linux-${process.arch === 'x64' ? 'x86_64' : process.arch === 'arm64' ? 'aarch64' : process.arch}`;

export async function startFeed(t, folder) {
  const ca = join(folder, 'feed-ca.pem');
  const routesFile = join(folder, 'feed-routes.json');
  writeFileSync(routesFile, '{}');
  const child = spawn(join(paths.root, 'build/test/tests/update_feed'), [ca, routesFile], { stdio: ['pipe', 'pipe', 'inherit'] });
  t.after(() => {
    child.stdin.end();
    child.kill();
  });
  const [line] = await once(createInterface({ input: child.stdout }), 'line');
  const port = Number(/^port (\d+)$/.exec(line)?.[1]);
  const url = (path) => `https://127.0.0.1:${port}${path}`;
  return {
    url,
    env: { BRYNDLEMAR_TEST_UPDATE_ENDPOINT: url('/desktop/latest.json'), BRYNDLEMAR_TEST_UPDATE_CA: ca },
    // {path: {status, file, body, delayMs, hangUp, trickle: {bytes, everyMs}}}, read by the feed at every request.
    routes(routes) {
      writeFileSync(routesFile, JSON.stringify(routes));
    },
  };
}

// The signature file's text for file, made by `minisign -S` with key and trusted comment.
export async function sign(file, trustedComment, key = TEST_KEY) {
  await run('minisign', ['-S', '-s', key, '-m', file, '-x', `${file}.minisig`, '-t', trustedComment]);
  return readFileSync(`${file}.minisig`, 'utf8');
}

export async function otherKey(folder) {
  const key = join(folder, 'other.key');
  await run('minisign', ['-G', '-W', '-f', '-p', join(folder, 'other.pub'), '-s', key]);
  return key;
}

// A release document announcing version with this machine's AppImage at packageUrl.
export function releaseDocument(version, packageUrl, signature) {
  return JSON.stringify({
    version,
    notes: 'Test release.',
    platforms: { [`${PLATFORM}-appimage`]: { url: packageUrl, signature: Buffer.from(signature).toString('base64') } },
  });
}
