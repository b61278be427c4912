// The note of a folder run that found nothing new, as a fresh page (the one every lock ends in)
// finds it in local storage: trusted while the database file and the folder are as they were,
// and holding nothing secret.

import { readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { dataKeyOf, linkDesktopVault, phoneRun, phoneVault, scratchFolder } from '../../test/syncFolders';
import { useFakeHost } from '../../test/fakeHost';
import { fromByteArray } from '../../core/crypto';
import { SYNC_ROOT } from '../engine';
import { SETTLED_RUN_KEY_PREFIX } from './settled';

jest.mock('../../core/host/ipc', () => jest.requireActual('../../test/fakeHost').fakeIpc);

const host = useFakeHost();
let folder: ReturnType<typeof scratchFolder>;
beforeEach(() => {
  folder = scratchFolder();
  localStorage.clear();
});
afterEach(() => folder.cleanup());

type Run = typeof import('./run').runDesktopSync;

// A page as the host loads it after a lock: every module afresh, only local storage kept; unlocked.
function freshPage(dataKey: Uint8Array): Run {
  let run!: Run;
  jest.isolateModules(() => {
    (require('../../core/dataKey/holder') as typeof import('../../core/dataKey/holder')).setDEK(dataKey.slice());
    run = (require('./run') as typeof import('./run')).runDesktopSync;
  });
  return run;
}

// A run with what it asked the host: whether it read the vault's revisions (every run that does
// not go by the note does) and whether it opened an import session.
async function timedRun(run: Run, vaultId: string) {
  const from = host.calls.length;
  const outcome = await run(vaultId);
  const calls = host.calls.slice(from);
  return {
    outcome,
    fullRead: calls.some((call) => JSON.stringify(call.args).includes('FROM sync_items')),
    session: calls.some((call) => call.cmd === 'db_import_begin'),
  };
}

// The phone's vault linked on one page, with the note of a run that found nothing new written.
async function settledVault() {
  phoneRun(folder, { items: 30 });
  const vault = phoneVault(folder);
  const dataKey = dataKeyOf(vault);
  const { token } = await linkDesktopVault(host, folder, vault);
  const page = freshPage(dataKey);
  expect(await page(vault.vaultId)).toMatchObject({ ok: true, waiting: 0 });
  const key = `${SETTLED_RUN_KEY_PREFIX}${vault.vaultId}`;
  await waitFor(() => localStorage.getItem(key) !== null);
  return { vault, dataKey, token, key };
}

async function waitFor(condition: () => boolean): Promise<void> {
  for (let i = 0; i < 200 && !condition(); i++) await new Promise((resolve) => setTimeout(resolve, 5));
  expect(condition()).toBe(true);
}

const journals = (syncId: string) => {
  const devices = join(folder.dir, SYNC_ROOT, syncId, 'devices');
  return readdirSync(devices).flatMap((id) => readdirSync(join(devices, id)).filter((name) => name.startsWith('j-')).map((name) => join(devices, id, name)));
};

describe('a fresh page', () => {
  it('gives the outcome of the stored note without reading the vault, while the file and the folder are as they were', async () => {
    const { vault, dataKey } = await settledVault();
    expect(await timedRun(freshPage(dataKey), vault.vaultId)).toEqual({ outcome: { ok: true, changed: 0, waiting: 0 }, fullRead: false, session: false });
    expect(await timedRun(freshPage(dataKey), vault.vaultId)).toMatchObject({ fullRead: false });
  });

  const changes: [string, (setup: Awaited<ReturnType<typeof settledVault>>) => Promise<unknown> | void, { changed: number; waiting: number }][] = [
    [
      'the database file committed again, with the same rows',
      async () => {
        await host.invoke('db_import_begin', { snapshotFor: null });
        await host.invoke('db_import_commit');
      },
      { changed: 0, waiting: 0 },
    ],
    [
      'a note written without a stamp',
      ({ key }) => {
        const { stamp: _stamp, ...note } = JSON.parse(localStorage.getItem(key) as string) as { stamp: string };
        localStorage.setItem(key, JSON.stringify(note));
      },
      { changed: 0, waiting: 0 },
    ],
    [
      'a journal with other bytes at the same size',
      ({ vault }) => {
        const [journal] = journals(vault.syncId) as [string];
        const bytes = readFileSync(journal);
        bytes[bytes.length - 1] = (bytes[bytes.length - 1] as number) ^ 1;
        writeFileSync(journal, bytes);
      },
      { changed: 0, waiting: 1 },
    ],
  ];

  it.each(changes)('reads the folder and the vault in full after %s', async (_what, change, outcome) => {
    const setup = await settledVault();
    await change(setup);
    expect(await timedRun(freshPage(setup.dataKey), setup.vault.vaultId)).toMatchObject({ outcome: { ok: true, ...outcome }, fullRead: true });
    // The note that did not hold is replaced by one under the file's stamp as it is now.
    const { stamp } = (await host.invoke('db_open')) as { stamp: string };
    await waitFor(() => (JSON.parse(localStorage.getItem(setup.key) ?? '{}') as { stamp?: string }).stamp === stamp);
  });

  it('stores no key, no text of the vault and neither the folder token nor the sync id in clear', async () => {
    const { vault, dataKey, token, key } = await settledVault();
    const stored = localStorage.getItem(key) as string;
    const secrets = [
      fromByteArray(dataKey),
      Buffer.from(dataKey).toString('hex'),
      token,
      folder.dir,
      vault.syncId,
      ...vault.items.flatMap((item) => Object.values(item.plain ?? {}).filter((text) => text.length >= 4)),
    ];
    expect(secrets.length).toBeGreaterThan(10);
    expect(secrets.filter((secret) => stored.includes(secret))).toEqual([]);
    expect(Object.keys(JSON.parse(stored) as object).sort()).toEqual(['devices', 'link', 'stamp', 'until', 'waiting']);
  });
});
