// Opening a vault from the phone's sync folder asks for the master password once: the password that
// opened the folder's vault opens it here too, and the first sync brings its items at once.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';

import { startDirect } from './lib/direct.mjs';
import { BAR, openFromFolder, updatedText, waitForBar } from './lib/folderSyncUi.mjs';
import { freshHome } from './lib/harness.mjs';
import { LOOKS, lookEnv, shotsAtSizes } from './lib/looks.mjs';

const require = createRequire(import.meta.url);
const sync = require('./lib/syncFolder.cjs');
const PASSWORD = 'correct horse battery staple';

for (const look of LOOKS) {
  test(`a vault opened from its sync folder opens unlocked, its password asked once (${look})`, async (t) => {
    const scratch = mkdtempSync(join(tmpdir(), 'bd-e2e-open-'));
    t.after(() => rmSync(scratch, { recursive: true, force: true }));
    const folder = { dir: join(scratch, 'Cloud'), state: join(scratch, 'phone.json') };
    sync.runFolder({ ...folder, seed: 29, items: 3, vaultName: 'Family' });
    const vault = sync.phoneVault(folder.state);

    const page = await startDirect(t, { home: freshHome(t), env: { ...lookEnv(look), BRYNDLEMAR_TEST_DIALOG_ANSWER: folder.dir } });
    await openFromFolder(page, PASSWORD);
    assert.equal(await page.eval('return !!document.querySelector(\'input[aria-label="Master password"]\');'), false, 'no second ask');
    await waitForBar(page, updatedText(vault.items.length));
    assert.equal(await page.eval('return [...document.querySelectorAll("[role=heading]")].some((h) => h.textContent === "Family");'), true);
    await shotsAtSizes(page, 'folder-open-unlocked', look, async () =>
      assert.ok(await page.eval(`return !!document.querySelector('${BAR}');`), 'the open vault at this size'),
    );
  });
}
