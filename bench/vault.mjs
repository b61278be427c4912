// The 10,000-item vault of the benchmarks: the simulated phone's backup (version 4, seed 7),
// restored through the page's import code into a program started on a new home.
import { execFile } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { promisify } from 'node:util';

import { sessionTransport } from '../tests/e2e/lib/bridge.mjs';
import { freshHome, paths, withSession } from '../tests/e2e/lib/harness.mjs';
import { PAGE_WAIT_MS } from './lib.mjs';

const run = promisify(execFile);
const require = createRequire(import.meta.url);
const { readVaultItems, restoreBackup } = require('../tests/e2e/lib/restore.cjs');

export const ITEMS = 10_000;

/**
 * Restores the vault into a new home; gives that home, its data folder, every item as the browser
 * builds it, and the master password. scratch holds the backup file.
 */
export async function buildVault(scratch) {
  const backup = join(scratch, 'search.bryndlemar');
  const expectedFile = join(scratch, 'expected.json');
  const { stdout } = await run('node', [join(paths.root, 'tools/phone-sim/phone-sim.cjs'), 'backup', '--version', '4', '--seed', '7',
    '--items', String(ITEMS), '--out', backup, '--expected', expectedFile], { maxBuffer: 1 << 24 });
  const { passphrase } = JSON.parse(stdout);
  const { expected } = JSON.parse(readFileSync(expectedFile, 'utf8'));
  const vault = { id: expected.vaultId, dek: new Uint8Array(Buffer.from(expected.dek, 'base64')) };

  const home = freshHome(null);
  home.env.BRYNDLEMAR_TEST_DIALOG_ANSWER = backup;
  const items = await withSession(
    null,
    async (session) => {
      await session.waitFor('[data-testid="desktop-screen"]', PAGE_WAIT_MS);
      const call = sessionTransport(session);
      const result = await restoreBackup(call, passphrase);
      if (result.vaultId !== expected.vaultId || result.skippedItems !== 0) throw new Error(`restore gave ${JSON.stringify(result)}`);
      return readVaultItems(call, vault);
    },
    { home },
  );
  return { home, dataDir: home.dataDir, items, password: expected.masterPassword };
}
