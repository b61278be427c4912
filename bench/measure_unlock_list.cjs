// The Node half of the unlock benchmark: the page's credential list over a 10,000-item vault (the
// repository code as the page runs it, from the host's parsed answer) against raw AES-256-GCM
// decryptions of the very same ciphertexts with the same Web Crypto and one imported key, the only
// means the page has. Node's own synchronous decipher is printed beside them for scale.
'use strict';

const { createDecipheriv, webcrypto } = require('node:crypto');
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

// The page reaches the host only through core/host/ipc; here that is the test host. Neither the
// test host's SQLite read nor the parse of its answer is timed, since the baseline starts from the
// same parsed rows: each answer is read once and then handed out as it is (lists never change rows).
const fakeHost = require(path.join(web, 'test', 'fakeHost.ts'));
const answers = new Map();
const ipc = {
  ...fakeHost.fakeIpc,
  async invoke(cmd, args, options) {
    if (cmd !== 'db_all') return fakeHost.fakeIpc.invoke(cmd, args, options);
    const key = JSON.stringify(args);
    if (!answers.has(key)) answers.set(key, JSON.parse(JSON.stringify(await fakeHost.fakeIpc.invoke(cmd, args, options))));
    return answers.get(key);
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

// Decryptions started a few hundred at a time, each group awaited together: of the shapes tried
// the quickest with Node's Web Crypto (all 10,000 at once is more than twice as slow).
const RAW_GROUP = 250;

async function webCryptoDecryptAll(blobs, key) {
  let total = 0;
  for (let start = 0; start < blobs.length; start += RAW_GROUP) {
    const opened = await Promise.all(
      blobs.slice(start, start + RAW_GROUP).map((blob) => {
        const bytes = Buffer.from(blob, 'base64');
        return webcrypto.subtle.decrypt({ name: 'AES-GCM', iv: bytes.subarray(0, 12), tagLength: 128 }, key, bytes.subarray(12));
      }),
    );
    for (const plaintext of opened) total += plaintext.byteLength;
  }
  return total;
}

function nodeDecryptAll(blobs, key) {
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

  const listTimes = [];
  const webCryptoTimes = [];
  const nodeTimes = [];
  // One warm-up each, then alternate so all see the same machine.
  await getCredentialsByVault(vault.id);
  // The baseline opens exactly the ciphertexts of the page's answer: the same rows, count and sizes.
  const [answer] = answers.values();
  const blobs = answer.map((row) => row.encrypted_data);
  if (blobs.length !== ITEMS) throw new Error(`the answer held ${blobs.length} rows`);
  const key = await webcrypto.subtle.importKey('raw', vault.dek, { name: 'AES-GCM' }, false, ['decrypt']);
  const plaintextBytes = await webCryptoDecryptAll(blobs, key);
  if (nodeDecryptAll(blobs, vault.dek) !== plaintextBytes) throw new Error('the two baselines opened different bytes');
  const time = async (times, task) => {
    const started = process.hrtime.bigint();
    const result = await task();
    times.push(Number(process.hrtime.bigint() - started) / 1e6);
    return result;
  };
  for (let run = 0; run < RUNS; run++) {
    const list = await time(listTimes, () => getCredentialsByVault(vault.id));
    if (list.items.length !== ITEMS || list.undecryptableCount !== 0) throw new Error('the list did not decrypt whole');
    await time(webCryptoTimes, () => webCryptoDecryptAll(blobs, key));
    await time(nodeTimes, () => nodeDecryptAll(blobs, vault.dek));
  }
  fakeHost.uninstallFakeHost();
  const list = median(listTimes);
  const raw = median(webCryptoTimes);
  console.log(`unlock: ms ${list.toFixed(0)} (10,000-item credential list decrypted by the page's repository code from the host's parsed answer, Web Crypto in Node, median of ${RUNS})`);
  console.log(`unlock: ms ${raw.toFixed(0)} (the same 10,000 ciphertexts, raw AES-256-GCM with Web Crypto and one imported key in Node, median of ${RUNS})`);
  console.log(`unlock: ms ${median(nodeTimes).toFixed(0)} (the same, Node's synchronous decipher, for scale, median of ${RUNS})`);
  console.log(`unlock: ratio ${(list / raw).toFixed(1)} (10,000-item list decrypt over raw AES-GCM with the same Web Crypto)`);
}

main().catch((error) => {
  console.log(`unlock: failed (${String(error?.message ?? error).split('\n')[0]})`);
  if (process.env.BENCH_VERBOSE) console.error(error);
  process.exit(1);
});
