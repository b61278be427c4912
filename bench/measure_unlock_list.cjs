// The Node half of the unlock benchmark: the page's credential list over a 10,000-item vault (the
// repository code as the page runs it, from the host's answer as JSON text) against the same number
// of raw AES-256-GCM decryptions with Node's crypto.
'use strict';

const { createDecipheriv } = require('node:crypto');
const fs = require('node:fs');
const Module = require('node:module');
const path = require('node:path');

const web = path.resolve(__dirname, '..', 'web');
const ts = require(path.join(web, 'node_modules', 'typescript'));
const ITEMS = 10_000;
const RUNS = Number(process.env.RUNS || 7);

// Load the page's TypeScript directly: transpile on require, no type check.
require.extensions['.ts'] = (module, filename) => {
  const source = fs.readFileSync(filename, 'utf8');
  const { outputText } = ts.transpileModule(source, {
    fileName: filename,
    compilerOptions: { module: ts.ModuleKind.CommonJS, target: ts.ScriptTarget.ES2022, esModuleInterop: true },
  });
  module._compile(outputText, filename);
};

// The page reaches the host only through core/host/ipc; here that is the test host. The page gets
// db_all's answer as JSON text and parses it, while the test host's own SQLite read is no part of
// the page's work: each answer is read once and then only parsed.
const fakeHost = require(path.join(web, 'test', 'fakeHost.ts'));
const answers = new Map();
const ipc = {
  ...fakeHost.fakeIpc,
  async invoke(cmd, args, options) {
    if (cmd !== 'db_all') return fakeHost.fakeIpc.invoke(cmd, args, options);
    const key = JSON.stringify(args);
    if (!answers.has(key)) answers.set(key, JSON.stringify(await fakeHost.fakeIpc.invoke(cmd, args, options)));
    return JSON.parse(answers.get(key));
  },
};
const ipcPath = path.join(web, 'core', 'host', 'ipc.ts');
const stand = new Module(ipcPath, module);
stand.filename = ipcPath;
stand.loaded = true;
stand.exports = ipc;
require.cache[ipcPath] = stand;

const { MIGRATIONS } = require(path.join(web, 'core', 'database', 'migrations.ts'));
const { setDEK } = require(path.join(web, 'core', 'dataKey', 'holder.ts'));
const { getCredentialsByVault } = require(path.join(web, 'core', 'repositories', 'credentials.ts'));
const { credentialRow, insertStatement, makeVault, vaultRow } = require(path.join(web, 'test', 'vaultFixture.ts'));

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

function rawDecryptAll(blobs, key) {
  let total = 0;
  for (const blob of blobs) {
    const bytes = Buffer.from(blob, 'base64');
    const decipher = createDecipheriv('aes-256-gcm', key, bytes.subarray(0, 12));
    decipher.setAuthTag(bytes.subarray(bytes.length - 16));
    total += decipher.update(bytes.subarray(12, bytes.length - 16)).length + decipher.final().length;
  }
  return total;
}

async function main() {
  const host = fakeHost.installFakeHost();
  const vault = makeVault({ password: 'bench' });
  const rows = Array.from({ length: ITEMS }, (_, i) =>
    credentialRow(
      vault,
      {
        username: `user${i}@example.org`,
        password: `pw-${i}-${'x'.repeat(16)}`,
        url: `https://site${i}.example.org/login`,
        notes: `Account number ${i}; recovery codes kept in the safe.`,
      },
      { label: `Login ${i}`, updated_at: new Date(Date.UTC(2026, 0, 1, 0, 0, i)).toISOString() },
    ),
  );
  host.writeLive((db) => {
    db.exec('CREATE TABLE migrations (version INTEGER PRIMARY KEY, applied_at TEXT NOT NULL);');
    for (const migration of MIGRATIONS) db.exec(migration.up);
    const add = (table, row) => {
      const { sql, params } = insertStatement(table, row);
      db.prepare(sql).run(...params);
    };
    db.transaction(() => {
      add('vaults', vaultRow(vault));
      for (const row of rows) add('credentials', row);
    })();
  });
  await ipc.invoke('db_open');
  setDEK(vault.dek.slice());

  const blobs = rows.map((row) => row.encrypted_data);
  const listTimes = [];
  const rawTimes = [];
  // One warm-up each, then alternate so both see the same machine.
  await getCredentialsByVault(vault.id);
  rawDecryptAll(blobs, vault.dek);
  for (let run = 0; run < RUNS; run++) {
    let started = process.hrtime.bigint();
    const list = await getCredentialsByVault(vault.id);
    listTimes.push(Number(process.hrtime.bigint() - started) / 1e6);
    if (list.items.length !== ITEMS || list.undecryptableCount !== 0) throw new Error('the list did not decrypt whole');
    started = process.hrtime.bigint();
    rawDecryptAll(blobs, vault.dek);
    rawTimes.push(Number(process.hrtime.bigint() - started) / 1e6);
  }
  fakeHost.uninstallFakeHost();
  const list = median(listTimes);
  const raw = median(rawTimes);
  console.log(`unlock: ms ${list.toFixed(0)} (10,000-item credential list, parsed from the host's answer and decrypted by the page's repository code in Node, median of ${RUNS})`);
  console.log(`unlock: ms ${raw.toFixed(0)} (10,000 raw AES-256-GCM decryptions with Node's crypto, median of ${RUNS})`);
  console.log(`unlock: ratio ${(list / raw).toFixed(1)} (10,000-item list decrypt over raw AES-GCM in Node)`);
}

main().catch((error) => {
  console.log(`unlock: failed (${String(error?.message ?? error).split('\n')[0]})`);
  if (process.env.BENCH_VERBOSE) console.error(error);
  process.exit(1);
});
