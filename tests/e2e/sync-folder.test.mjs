// A vault the simulated phone keeps in a sync folder, followed by the real program: the folder
// remembered through its dialog, read through the host's confined folder commands, payloads copied
// into staging and bound into rows by the host, every pass in an import session of the real
// encrypted database; then the vault opened with its master password and browsed.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';

import { sessionTransport } from './lib/bridge.mjs';
import { freshHome, saveScreenshot, waitUntil, withSession } from './lib/harness.mjs';

const require = createRequire(import.meta.url);
const sync = require('./lib/syncFolder.cjs');
const ENTER = '\uE007';

test('a folder the phone writes syncs into the desktop copy one way, and the vault opens with its items', async (t) => {
  const scratch = mkdtempSync(join(tmpdir(), 'bd-e2e-sync-'));
  t.after(() => rmSync(scratch, { recursive: true, force: true }));
  const folder = { dir: join(scratch, 'cloud'), state: join(scratch, 'phone.json') };
  const written = sync.runFolder({ ...folder, seed: 21, faults: ['blob-partial'] });
  let vault = sync.phoneVault(folder.state);
  const home = freshHome(t);
  home.env.BRYNDLEMAR_TEST_DIALOG_ANSWER = folder.dir;

  await withSession(
    t,
    async (session) => {
      await session.waitFor('[data-testid="desktop-screen"]');
      const call = sessionTransport(session);
      const picked = await call('sync_folder_pick');
      assert.equal(picked.name, 'cloud');
      await sync.linkVault(call, vault, picked);

      // One payload came down cut short: its item waits, everything else arrives.
      let result = await sync.pass(call, vault, picked.token);
      assert.deepEqual(result.check, { status: 'same' });
      assert.equal(result.applied, vault.items.length - 1);
      assert.equal(result.waiting, 1);
      const late = written.runs[0].blobFaultItem;
      assert.deepEqual(await sync.differences(call, { ...vault, items: vault.items.filter((item) => item.key !== late) }), []);

      // The phone's next run brings the payload, edits and deletes.
      const changed = sync.runFolder({ ...folder, edit: 3, delete: 2 });
      vault = sync.phoneVault(folder.state);
      result = await sync.pass(call, vault, picked.token);
      assert.deepEqual({ applied: result.applied, waiting: result.waiting }, { applied: 1 + changed.edited.length + changed.deleted.length, waiting: 0 });
      assert.deepEqual(await sync.differences(call, vault), []);
      assert.deepEqual((await sync.pass(call, vault, picked.token)).applied, 0);
    },
    { home },
  );

  await withSession(
    t,
    async (session) => {
      await session.type(await session.waitFor('input[aria-label="Master password"]', 20000), `${vault.masterPassword}${ENTER}`);
      await session.waitFor('[aria-label="Kinds of items"]', 20000);
      const rows = await waitUntil(
        async () => {
          const labels = await session.execute('return [...document.querySelectorAll("[data-desktop-list] [role=list] [role=button]")].map((b) => b.getAttribute("aria-label"));');
          return labels.length > 0 ? labels : null;
        },
        { what: 'the list of the first section' },
      );
      const sidebar = await session.execute('return [...document.querySelectorAll("[aria-label=\\"Kinds of items\\"] [role=button]")].map((b) => b.getAttribute("aria-label"));');
      await saveScreenshot(session, 'sync-folder-vault');
      const live = vault.items.filter((item) => !item.deleted);
      const credentials = live.filter((item) => item.kind === 'credentials');
      assert.equal(rows.length, credentials.length, `${rows}`);
      assert.ok(rows.some((label) => label.includes('✎')), `an edited item shows its new label: ${rows}`);
      assert.ok(sidebar.length >= 4, `${sidebar}`);
    },
    { home },
  );
});
