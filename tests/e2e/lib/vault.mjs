// A vault as the phone writes it, for tests that need one to unlock: its row, with the data key
// wrapped under the master password's key, and the SQL that makes a copy holding it.
import { createCipheriv, pbkdf2Sync, randomBytes, randomUUID } from 'node:crypto';
import { readFileSync } from 'node:fs';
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
