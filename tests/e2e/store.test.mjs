// The vault store through the real page and host: an import session with a staged file, the
// read-only live copy, and SQL that must not reach the file system.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { existsSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import { withSession } from './lib/harness.mjs';
import { post, postBytes } from './lib/page.mjs';

const ready = (session) => session.waitFor('[data-testid="desktop-screen"]');

test('an import session stages a file, commits, and the live copy serves it read-only', async (t) => {
  await withSession(t, async (session, home) => {
    await ready(session);
    assert.deepEqual(await post(session, 'db_open'), { ok: { exists: false, stamp: null } });
    assert.deepEqual(await post(session, 'db_import_begin', { snapshotFor: null }), { ok: null });
    assert.deepEqual(
      await post(session, 'db_exec', { sql: 'CREATE TABLE documents (id TEXT PRIMARY KEY, size INTEGER, ratio REAL, file TEXT, thumb BLOB)' }),
      { ok: null },
    );
    const staged = await postBytes(session, 'import_stage_write', { bytes: [...Buffer.from('ciphertext-of-a-document')] }, {
      'bd-name': 'doc-1.enc',
      'bd-append': '0',
    });
    assert.equal(staged.status, 200, staged.text);
    await postBytes(session, 'import_stage_write', { bytes: [...Buffer.from('+more')] }, { 'bd-name': 'doc-1.enc', 'bd-append': '1' });
    assert.deepEqual(await post(session, 'import_stage_hash', { name: 'doc-1.enc' }), {
      ok: createHash('sha256').update('ciphertext-of-a-document+more').digest('hex'),
    });
    assert.deepEqual(await post(session, 'import_stage_hash', { name: 'missing.enc' }), { ok: null });
    assert.deepEqual(
      await post(session, 'db_run', {
        sql: 'INSERT INTO documents (id, size, ratio, file, thumb) VALUES (?, ?, ?, ?, ?)',
        params: ['d1', 29, 0.5, { stagedFile: 'doc-1.enc' }, null],
      }),
      { ok: { lastInsertRowId: 1, changes: 1 } },
    );
    assert.equal(existsSync(join(home.dataDir, 'import-files/doc-1.enc')), false, 'a bound staged file is deleted');
    const committed = await post(session, 'db_import_commit');
    assert.match(committed.ok?.stamp ?? '', /^\d+:\d+:\d+:\d+:\d+$/, JSON.stringify(committed));
    assert.deepEqual(await post(session, 'db_open'), { ok: { exists: true, stamp: committed.ok.stamp } });

    assert.deepEqual(await post(session, 'db_all', { sql: "SELECT *, x'00ff' AS raw FROM documents", params: [] }), {
      ok: [{ file: 'ciphertext-of-a-document+more', id: 'd1', ratio: 0.5, raw: 'AP8=', size: 29, thumb: null }],
    });
    assert.deepEqual(await post(session, 'db_first', { sql: 'SELECT id FROM documents WHERE id = ?', params: ['nope'] }), { ok: null });
    const write = await post(session, 'db_run', { sql: 'DELETE FROM documents', params: [] });
    assert.equal(write.err.code, 'read-only');
    assert.ok(!readdirSync(home.dataDir).some((name) => name.startsWith('vault.sqlite.importing')));
  });
});

test("the page's SQL cannot reach the file system", async (t) => {
  await withSession(t, async (session, home) => {
    await ready(session);
    await post(session, 'db_import_begin', {});
    const outside = join(home.home, 'stolen.sqlite');
    for (const sql of [`ATTACH DATABASE '${outside}' AS x`, `VACUUM INTO '${outside}'`, "PRAGMA rekey = 'x'"]) {
      const result = await post(session, 'db_exec', { sql });
      assert.ok(result.err, sql);
      assert.equal(result.err.code, 'sqlite', sql);
    }
    assert.equal(existsSync(outside), false);
    assert.deepEqual(await post(session, 'db_import_abort'), { ok: null });
  });
});
