// A vault as the phone writes it, for tests that need one to unlock: its row, with the data key
// wrapped under the master password's key, and the SQL that makes a copy holding it.
import { createCipheriv, pbkdf2Sync, randomBytes, randomUUID } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';

import { paths } from './harness.mjs';

// The vault check text, read from the page's one definition of it.
const CHECK_TEXT = /VAULT_CHECK_TEXT = '([^']+)'/.exec(readFileSync(join(paths.root, 'web/core/protocol/labels.ts'), 'utf8'))[1];

function seal(key, plaintext) {
  const nonce = randomBytes(12);
  const cipher = createCipheriv('aes-256-gcm', key, nonce);
  return Buffer.concat([nonce, cipher.update(plaintext), cipher.final(), cipher.getAuthTag()]).toString('base64');
}

export function vaultRow(name, password) {
  const salt = randomBytes(32);
  const dataKey = randomBytes(32);
  const passwordKey = pbkdf2Sync(password, salt, 600_000, 32, 'sha256');
  const now = new Date().toISOString();
  return {
    id: randomUUID(),
    name,
    created_at: now,
    updated_at: now,
    salt: salt.toString('base64'),
    wrapped_dek: seal(passwordKey, Buffer.from(dataKey.toString('base64'), 'ascii')),
    verification_token: seal(dataKey, Buffer.from(CHECK_TEXT, 'utf8')),
    biometric_enabled: 0,
  };
}

// The statements, with their parameters, that an import session runs to hold the row.
export function vaultStatements(row) {
  const columns = Object.keys(row);
  return [
    [
      'CREATE TABLE vaults (id TEXT PRIMARY KEY, name TEXT NOT NULL, created_at TEXT NOT NULL, updated_at TEXT NOT NULL, ' +
        'salt TEXT NOT NULL, wrapped_dek TEXT NOT NULL, verification_token TEXT NOT NULL, biometric_enabled INTEGER NOT NULL DEFAULT 0)',
      [],
    ],
    [`INSERT INTO vaults (${columns.join(', ')}) VALUES (${columns.map(() => '?').join(', ')})`, columns.map((c) => row[c])],
  ];
}

// The program's migrations, read from the page's one definition of them.
function programMigrations() {
  const ts = createRequire(join(paths.root, 'web/package.json'))('typescript');
  const source = readFileSync(join(paths.root, 'web/core/database/migrations.ts'), 'utf8');
  const { outputText } = ts.transpileModule(source, { compilerOptions: { module: ts.ModuleKind.CommonJS, target: ts.ScriptTarget.ES2022 } });
  const module = { exports: {} };
  // Its one import tells the page's caches that the database changed; nothing here to tell.
  new Function('module', 'exports', 'require', outputText)(module, module.exports, () => ({ databaseChanged() {} }));
  return module.exports.MIGRATIONS;
}

// The commands an import session runs to hold the row in a copy as the program makes one: its
// whole schema, with the bookkeeping of every migration, then the vault.
export function programCopySteps(row) {
  const migrations = programMigrations();
  const now = new Date().toISOString();
  const [, insert] = vaultStatements(row);
  return [
    ['db_exec', { sql: 'CREATE TABLE migrations (version INTEGER PRIMARY KEY, applied_at TEXT NOT NULL);' }],
    ...migrations.map(({ up }) => ['db_exec', { sql: up }]),
    ['db_run', { sql: `INSERT INTO migrations (version, applied_at) VALUES ${migrations.map(() => '(?, ?)').join(', ')}`, params: migrations.flatMap(({ version }) => [version, now]) }],
    ['db_run', { sql: insert[0], params: insert[1] }],
  ];
}

/**
 * Writes vaults of {name, password} into the copy through one import session, as an import writes
 * them, the last one newest; `call(cmd, args)` sends a command as the page does and gives {ok} or {err}.
 */
export async function writeVaults(call, vaults) {
  const begun = await call('db_import_begin', { snapshotFor: null });
  if (!('ok' in begun)) throw new Error(`db_import_begin: ${JSON.stringify(begun)}`);
  const start = Date.now();
  for (const [index, { name, password }] of vaults.entries()) {
    const row = vaultRow(name, password);
    // Creation times a second apart, so that the order of the list does not hang on the clock.
    row.created_at = row.updated_at = new Date(start + index * 1000).toISOString();
    const statements = vaultStatements(row);
    for (const [sql, params] of index === 0 ? statements : statements.slice(1)) {
      const result = await call('db_run', { sql, params });
      if (!('ok' in result)) throw new Error(`db_run: ${JSON.stringify(result)}`);
    }
  }
  const committed = await call('db_import_commit');
  if (typeof committed.ok?.stamp !== 'string') throw new Error(`db_import_commit: ${JSON.stringify(committed)}`);
}
