// The sync benchmark: a folder pass of the page's sync engine (its TypeScript run in Node on the
// test host's SQLite, through the real database bridge and folder commands) over a folder the
// simulated phone wrote, against a native baseline on the same folder in the same run (see
// measure_sync_baseline.cjs). Three figures: the first pass into an empty copy, a pass that finds
// nothing changed, and a pass after the phone changed 1,000 items. A pass that finds nothing changed
// is also timed as the program runs it (web/sync/folder/run.ts), each on a page as the program has
// it: the first run after the program starts, which opens every file; the first run after an
// unlock, on the fresh page every lock ends in, which finds the last run's note in local storage
// and reads every file again but opens none while their bytes are those of that run; and Sync
// pressed again, which reads only the files it does not hold. Last, the first and the
// nothing-changed pass over a folder five times as large (50,000 items) and over one of 10,000 in
// turns: the time per item must not grow with the folder.
'use strict';

const fs = require('node:fs');
const Module = require('node:module');
const os = require('node:os');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const web = path.join(root, 'web');
const ts = require(path.join(web, 'node_modules', 'typescript'));
const baseline = require('./measure_sync_baseline.cjs');

const ITEMS = Number(process.env.ITEMS || 10_000);
const DOCUMENTS = Number(process.env.DOCUMENTS || 200);
const DOC_BYTES = Number(process.env.DOC_BYTES || 32_768);
const CHANGED = Number(process.env.CHANGED || 1_000);
const RUNS = Number(process.env.RUNS || 3);
const SCALE_ITEMS = Number(process.env.SCALE_ITEMS || 50_000);

require.extensions['.ts'] = (module, filename) => {
  const { outputText } = ts.transpileModule(fs.readFileSync(filename, 'utf8'), {
    fileName: filename,
    compilerOptions: { module: ts.ModuleKind.CommonJS, target: ts.ScriptTarget.ES2022, esModuleInterop: true },
  });
  module._compile(outputText, filename);
};

// The page reaches the host only through core/host/ipc; here that is the test host.
const fakeHost = require(path.join(web, 'test', 'fakeHost.ts'));
const ipcPath = path.join(web, 'core', 'host', 'ipc.ts');
const stand = new Module(ipcPath, module);
stand.filename = ipcPath;
stand.loaded = true;
stand.exports = fakeHost.fakeIpc;
require.cache[ipcPath] = stand;

// The page's local storage as WebKit keeps it: texts by key, outliving every page.
class PageStorage {
  #items = new Map();
  get length() {
    return this.#items.size;
  }
  key(index) {
    return [...this.#items.keys()][index] ?? null;
  }
  getItem(key) {
    return this.#items.has(key) ? this.#items.get(key) : null;
  }
  setItem(key, value) {
    this.#items.set(String(key), String(value));
  }
  removeItem(key) {
    this.#items.delete(key);
  }
  clear() {
    this.#items.clear();
  }
}
const localStorage = new PageStorage();
globalThis.window = { localStorage };

const load = (...parts) => require(path.join(web, ...parts));
const { setDEK, wipeDEK } = load('core', 'dataKey', 'holder.ts');
const { DesktopDatabase, desktopImportCommands } = load('core', 'database', 'desktopDatabase.ts');
const { runMigrations, MIGRATIONS } = load('core', 'database', 'migrations.ts');
const { readPeers } = load('sync', 'engine', 'folder.ts');
const { syncVault, peersAreCurrent } = load('sync', 'engine', 'pass.ts');
const store = load('sync', 'engine', 'store.ts');
const { deriveSyncKeys, wipeSyncKeys } = load('sync', 'engine', 'syncKeys.ts');
const { hostFolderReader, desktopFileStore } = load('sync', 'engine', 'hostFolder.ts');
const { runDesktopSync } = load('sync', 'folder', 'run.ts');
const labels = load('core', 'protocol', 'labels.ts');
const phone = require(path.join(root, 'tools', 'phone-sim', 'src', 'sync', 'index.ts'));

const seconds = (started) => Number(process.hrtime.bigint() - started) / 1e9;
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

async function session(task, snapshotFor = null) {
  await desktopImportCommands.begin(snapshotFor);
  try {
    await runMigrations(new DesktopDatabase());
    const result = await task();
    await desktopImportCommands.commit();
    return result;
  } catch (error) {
    await desktopImportCommands.abort().catch(() => {});
    throw error;
  }
}

// The desktop's copy linked to the folder, as opening a vault from it leaves it.
async function linkedDesktop(vault, dir) {
  const host = fakeHost.installFakeHost();
  const ref = host.rememberFolder(dir);
  const material = { salt: vault.salt, wrappedDek: vault.wrappedDek, verificationToken: vault.verificationToken };
  await session(async () => {
    await store.createLinkedVaultRow({ id: vault.vaultId, name: vault.vaultName, ...material });
    await store.adoptVaultKeys(vault.vaultId, material, vault.envelopeCounter);
    await store.turnOnSync(vault.vaultId, vault.syncId);
    await store.setSyncFolder(vault.vaultId, ref);
  });
  return ref.token;
}

// One folder run of the desktop: read the peers; unless nothing changed, pass them in an import session.
// `opened`, kept from run to run, lets a run take an unchanged large file from the last one, as the
// program's runs do.
async function desktopRun(vault, token, dek, opened = undefined) {
  const keys = await deriveSyncKeys(dek);
  try {
    const { peers } = await readPeers(hostFolderReader(token), keys, vault.syncId, null, opened ? { opened } : {});
    if (await peersAreCurrent(vault.vaultId, peers)) return { applied: 0, waiting: 0 };
    return await session(() => syncVault(vault.vaultId, peers, { dek, blobs: desktopFileStore(token, keys, vault.syncId), oneWay: true }), vault.vaultId);
  } finally {
    wipeSyncKeys(keys);
  }
}

// The baseline's copy: the same schema with the vault linked, as bytes.
function linkedBaseline(vault) {
  const Database = require(path.join(web, 'node_modules', 'better-sqlite3'));
  const db = new Database(':memory:');
  db.pragma('foreign_keys = ON');
  db.exec('CREATE TABLE migrations (version INTEGER PRIMARY KEY, applied_at TEXT NOT NULL);');
  for (const migration of MIGRATIONS) db.exec(migration.up);
  const now = new Date().toISOString();
  db.prepare('INSERT INTO vaults VALUES (?, ?, ?, ?, ?, ?, ?, 0)').run(vault.vaultId, vault.vaultName, now, now, vault.salt, vault.wrappedDek, vault.verificationToken);
  db.prepare('UPDATE sync_vaults SET enabled = 1, sync_id = ? WHERE vault_id = ?').run(vault.syncId, vault.vaultId);
  const bytes = db.serialize();
  db.close();
  return bytes;
}

// A page as the host loads it at a start or after a lock: every module of the page afresh (the
// host and local storage are kept), the database opened as the page's start-up does, unlocked.
async function freshPage(dek) {
  const pageModules = (file) => file.startsWith(web + path.sep) && !file.includes(`${path.sep}node_modules${path.sep}`) && !file.startsWith(path.join(web, 'test') + path.sep);
  for (const file of Object.keys(require.cache)) if (pageModules(file) && file !== ipcPath) delete require.cache[file];
  await load('core', 'database', 'handle.ts').getDatabase();
  load('core', 'dataKey', 'holder.ts').setDEK(new Uint8Array(dek));
  return load('sync', 'folder', 'run.ts').runDesktopSync;
}

// A Sync of the program's that must find nothing new: it may not even begin an import session.
async function programRunOfNothing(vaultId, run = runDesktopSync) {
  const host = fakeHost.currentHost();
  const calls = host.calls.length;
  const started = process.hrtime.bigint();
  const outcome = await run(vaultId);
  const elapsed = seconds(started);
  if (!outcome.ok || outcome.changed !== 0) throw new Error(`a Sync with nothing new gave ${JSON.stringify(outcome)}`);
  if (host.calls.slice(calls).some((call) => call.cmd === 'db_import_begin')) throw new Error('a Sync with nothing new began an import session');
  return elapsed;
}

function baselineRun(vault, dir, dek, deviceId, bytes) {
  const keys = baseline.keysOf(Buffer.from(dek), labels);
  const records = baseline.readDevice(dir, vault.syncId, deviceId, keys, labels);
  if (baseline.unchanged(bytes, vault.vaultId, records)) return { bytes, applied: 0 };
  return baseline.apply(bytes, dir, vault.syncId, vault.vaultId, deviceId, keys, records, Date.now());
}

// A folder of `items` items, `documents` of them documents, as the phone writes it at its first run.
function writtenFolder(scratch, name, items, documents) {
  const folder = { dir: path.join(scratch, name), state: path.join(scratch, `${name}.json`) };
  const fixed = 18; // the items of every simulated vault, three documents among them
  const written = phone.runFolder({ ...folder, seed: 5, items: Math.max(0, items - fixed - (documents - 3)), docs: documents - 3, docBytes: DOC_BYTES });
  const vault = phone.expectedVault(phone.loadPhoneState(folder.state));
  return { folder, written, vault, dek: Buffer.from(vault.dek, 'base64') };
}

// The first pass into an empty copy of a written folder, then passes that find nothing changed,
// each checked, in seconds.
async function passesOver({ folder, vault, dek }, idleRuns) {
  const token = await linkedDesktop(vault, folder.dir);
  setDEK(new Uint8Array(dek));
  const timed = async (check) => {
    const started = process.hrtime.bigint();
    const result = await desktopRun(vault, token, new Uint8Array(dek));
    const elapsed = seconds(started);
    check(result);
    return elapsed;
  };
  const first = await timed((result) => {
    if (result.applied !== vault.items.length || result.waiting !== 0) throw new Error(`a first pass gave ${JSON.stringify(result)}`);
  });
  const idle = [];
  for (let run = 0; run < idleRuns; run++) {
    idle.push(
      await timed((result) => {
        if (result.applied !== 0) throw new Error('a pass with nothing changed applied something');
      }),
    );
  }
  fakeHost.uninstallFakeHost();
  return { first, idle };
}

// The same passes over a folder of SCALE_ITEMS items and one of ITEMS, documents in the same share,
// taken in turns so that the machine's load falls on both alike: the time per item must not grow
// with the folder.
async function scale(scratch) {
  const share = (items) => Math.max(3, Math.round((DOCUMENTS * items) / ITEMS));
  const folders = [ITEMS, SCALE_ITEMS].map((items, i) => writtenFolder(scratch, `scale-${i}`, items, share(items)));
  const figures = folders.map((written) => ({
    items: written.vault.items.length,
    documents: written.vault.items.filter((item) => item.kind === 'documents').length,
    first: [],
    idle: [],
  }));
  for (let run = 0; run < RUNS; run++) {
    for (const [i, written] of folders.entries()) {
      const { first, idle } = await passesOver(written, 2);
      figures[i].first.push(first);
      figures[i].idle.push(...idle);
    }
  }
  return figures;
}

async function main() {
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'bd-bench-sync-'));
  try {
    const start = writtenFolder(scratch, 'cloud', ITEMS, DOCUMENTS);
    const { folder, written, dek } = start;
    let { vault } = start;
    const items = vault.items.length;
    const documents = vault.items.filter((item) => item.kind === 'documents').length;

    const first = { desktop: [], native: [] };
    let token = null;
    let nativeBytes = null;
    for (let run = 0; run < RUNS; run++) {
      token = await linkedDesktop(vault, folder.dir);
      setDEK(new Uint8Array(dek));
      let started = process.hrtime.bigint();
      const result = await desktopRun(vault, token, new Uint8Array(dek));
      first.desktop.push(seconds(started));
      if (result.applied !== items || result.waiting !== 0) throw new Error(`the first pass gave ${JSON.stringify(result)}`);
      const empty = linkedBaseline(vault);
      started = process.hrtime.bigint();
      const native = baselineRun(vault, folder.dir, dek, written.deviceId, empty);
      first.native.push(seconds(started));
      if (native.applied !== items) throw new Error('the baseline did not apply every item');
      nativeBytes = native.bytes;
    }

    const idle = { desktop: [], native: [] };
    for (let run = 0; run < RUNS * 2; run++) {
      let started = process.hrtime.bigint();
      const result = await desktopRun(vault, token, new Uint8Array(dek));
      idle.desktop.push(seconds(started));
      if (result.applied !== 0) throw new Error('a pass with nothing changed applied something');
      started = process.hrtime.bigint();
      baselineRun(vault, folder.dir, dek, written.deviceId, nativeBytes);
      idle.native.push(seconds(started));
    }

    // The program's first run records itself; the runs after it find nothing to write.
    await runDesktopSync(vault.vaultId);
    const program = { afterStart: [], afterUnlock: [], again: [] };
    const noteKey = `${load('sync', 'folder', 'settled.ts').SETTLED_RUN_KEY_PREFIX}${vault.vaultId}`;
    for (let run = 0; run < RUNS * 2; run++) {
      // A program that just started on this copy has no note of an earlier run.
      localStorage.removeItem(noteKey);
      let page = await freshPage(dek);
      program.afterStart.push(await programRunOfNothing(vault.vaultId, page));
      if (localStorage.getItem(noteKey) === null) throw new Error('a run that found nothing new left no note');
      page = await freshPage(dek);
      program.afterUnlock.push(await programRunOfNothing(vault.vaultId, page));
      program.again.push(await programRunOfNothing(vault.vaultId, page));
    }
    setDEK(new Uint8Array(dek));

    const changed = { desktop: [], native: [] };
    for (let run = 0; run < RUNS; run++) {
      phone.runFolder({ ...folder, edit: CHANGED });
      vault = phone.expectedVault(phone.loadPhoneState(folder.state));
      let started = process.hrtime.bigint();
      const result = await desktopRun(vault, token, new Uint8Array(dek));
      changed.desktop.push(seconds(started));
      if (result.applied !== CHANGED || result.waiting !== 0) throw new Error(`the changed pass gave ${JSON.stringify(result)}`);
      started = process.hrtime.bigint();
      const native = baselineRun(vault, folder.dir, dek, written.deviceId, nativeBytes);
      changed.native.push(seconds(started));
      if (native.applied !== CHANGED) throw new Error('the baseline did not apply the changes');
      nativeBytes = native.bytes;
    }
    wipeDEK();
    fakeHost.uninstallFakeHost();

    const what = `${items.toLocaleString('en')} items, ${documents} documents`;
    const line = (name, figures, label, work = 'decrypt+upsert') => {
      const desktop = median(figures.desktop);
      const native = median(figures.native);
      console.log(`sync: s ${native.toFixed(3)} (${label}: native ${work} baseline, ${what}, median of ${figures.native.length})`);
      console.log(`sync: s ${desktop.toFixed(3)} (${label}: desktop pass, median of ${figures.desktop.length})`);
      console.log(`sync: ratio ${(desktop / native).toFixed(2)} (${name} over native)`);
    };
    line('first pass', first, 'first pass into an empty copy');
    line('nothing changed', idle, 'nothing changed', 'decrypt+compare');
    const ms = (values) => (median(values) * 1000).toFixed(0);
    console.log(`sync: ms ${ms(program.again)} (desktop pass that finds nothing changed: Sync pressed again, the files read last time unchanged, ${what}, median of ${program.again.length})`);
    console.log(`sync: ms ${ms(program.afterUnlock)} (desktop pass that finds nothing changed: the first run after an unlock, on a fresh page with the last run's note in local storage, every file read again and none opened, median of ${program.afterUnlock.length})`);
    console.log(`sync: ms ${ms(program.afterStart)} (desktop pass that finds nothing changed: the first run after the program starts, no note kept, every file read and opened, median of ${program.afterStart.length})`);
    line(`${CHANGED.toLocaleString('en')} changed`, changed, `${CHANGED.toLocaleString('en')} items changed`);

    // SCALE_ITEMS=0 leaves the scale lines out: bench/direct-sync needs only the first pass.
    if (SCALE_ITEMS === 0) return;
    const [small, large] = await scale(scratch);
    const count = (n) => n.toLocaleString('en');
    const perItem = (figures, key) => median(figures[key]) / figures.items;
    for (const [key, label] of [['first', 'first pass into an empty copy'], ['idle', 'nothing changed']]) {
      console.log(`sync: s ${median(large[key]).toFixed(3)} (${label}: desktop pass, ${count(large.items)} items, ${count(large.documents)} documents, median of ${large[key].length})`);
      console.log(`sync: s ${median(small[key]).toFixed(3)} (${label}: desktop pass, ${count(small.items)} items, ${count(small.documents)} documents, in turns with it, median of ${small[key].length})`);
      console.log(`sync: ratio ${(perItem(large, key) / perItem(small, key)).toFixed(2)} (${label}: time per item over ${count(large.items)} items over that over ${count(small.items)}; goal at most 1.5)`);
    }
  } finally {
    fs.rmSync(scratch, { recursive: true, force: true, maxRetries: 10, retryDelay: 300 });
  }
}

// The desktop route (measure_sync_desktop.mjs) times its engine-level pass with these.
module.exports = { phone, linkedDesktop, desktopRun, setDEK, wipeDEK, fakeHost, seconds, median };

if (require.main === module) {
  main().catch((error) => {
    console.log(`sync: failed (${String(error?.message ?? error).split('\n')[0]})`);
    if (process.env.BENCH_VERBOSE) console.error(error);
    process.exit(1);
  });
}
