// The picked backup file through the real page: the file dialog (answered by the test build, and
// once for real on screen), reading in pieces, and what a changed file gets.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { createHash } from 'node:crypto';
import { appendFileSync, existsSync, mkdirSync, symlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { promisify } from 'node:util';

import { darkestPixel, freshHome, paths, sleep, withSession } from './lib/harness.mjs';
import { post, postBytes } from './lib/page.mjs';

const run = promisify(execFile);
const ready = (session) => session.waitFor('[data-testid="desktop-screen"]');
const CHANGED = 'The backup file changed while Bryndlemar was reading it. Choose it again.';

function readPiece(session, offset, length) {
  return postBytes(session, 'import_read', { json: { offset, length } });
}

test('a picked file is read in pieces until it changes', async (t) => {
  const home = freshHome(t);
  const file = join(home.home, 'phone.bryndlemar');
  const bytes = Buffer.alloc(2_600_000);
  for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 7 + (i >> 9)) & 0xff;
  writeFileSync(file, bytes);
  home.env.BRYNDLEMAR_TEST_DIALOG_ANSWER = file;

  await withSession(
    t,
    async (session) => {
      await ready(session);
      assert.deepEqual(await post(session, 'import_picked'), { ok: null });
      const picked = await post(session, 'import_pick');
      assert.deepEqual(picked, { ok: { name: 'phone.bryndlemar', folder: home.home.split('/').pop(), size: bytes.length } });
      const raw = await postBytes(session, 'import_picked', { json: {} });
      assert.equal(raw.text, JSON.stringify({ name: 'phone.bryndlemar', folder: home.home.split('/').pop(), size: bytes.length }), 'key order');

      const pieces = [];
      for (let offset = 0; offset < bytes.length; offset += 1_048_576) {
        const piece = await readPiece(session, offset, 1_048_576);
        assert.equal(piece.status, 200);
        pieces.push(Buffer.from(piece.bytes));
      }
      assert.ok(Buffer.concat(pieces).equals(bytes), 'the pieces join to the file');
      assert.equal((await readPiece(session, 0, 10_000_000)).bytes.length, bytes.length);
      assert.equal((await readPiece(session, bytes.length, 10)).bytes.length, 0);

      appendFileSync(file, 'x');
      const refused = await readPiece(session, 0, 10);
      assert.deepEqual([refused.status, JSON.parse(refused.text)], [400, { code: 'import', message: CHANGED }]);
      assert.equal((await post(session, 'import_picked')).ok.size, bytes.length, 'the old file stays picked');
      assert.deepEqual(await post(session, 'import_delete_picked'), { err: { code: 'import', message: CHANGED } });

      assert.equal((await post(session, 'import_pick')).ok.size, bytes.length + 1, 'picked again');
      assert.deepEqual(await post(session, 'import_delete_picked'), { ok: null });
      assert.equal(existsSync(file), false);
      assert.deepEqual(await post(session, 'import_picked'), { ok: null });
      assert.deepEqual(await post(session, 'import_delete_picked'), {
        err: { code: 'import', message: "There's no backup file to delete." },
      });
      assert.deepEqual(await post(session, 'import_forget'), { ok: null });
    },
    { home },
  );
});

test('a cancelled dialog keeps the file picked before', async (t) => {
  const home = freshHome(t);
  home.env.BRYNDLEMAR_TEST_DIALOG_ANSWER = 'cancel';
  await withSession(
    t,
    async (session) => {
      await ready(session);
      assert.deepEqual(await post(session, 'import_pick'), { ok: null });
      assert.deepEqual(await post(session, 'import_picked'), { ok: null });
    },
    { home },
  );
});

test('the real file dialog opens over the window', async (t) => {
  await withSession(t, async (session) => {
    await ready(session);
    await session.execute(
      'window.__pick = "pending"; window.webkit.messageHandlers.bryndlemar.postMessage({ cmd: "import_pick", args: "{}" })' +
        '.then((r) => { window.__pick = r; });',
    );
    await sleep(2000);
    const shot = join(paths.output, 'file-dialog.png');
    await run('import', ['-window', 'root', shot]);
    assert.ok((await darkestPixel(shot)) < 0.3);
    assert.equal(await session.execute('return window.__pick;'), 'pending', 'the call waits for the dialog');
    await run('xdotool', ['key', 'Escape']);
    await sleep(1000);
    assert.deepEqual(await session.execute('return window.__pick;'), { ok: null }, 'cancelled');
  });
});

test('a sync folder is read only beneath itself', async (t) => {
  const home = freshHome(t);
  const folder = join(home.home, 'Shared', 'Bryndlemar');
  mkdirSync(join(folder, 'blobs'), { recursive: true });
  writeFileSync(join(folder, 'journal.json'), '{"entries":[]}');
  writeFileSync(join(folder, 'blobs', 'abc'), Buffer.from([1, 2, 3]));
  writeFileSync(join(home.home, 'Shared', 'secret.txt'), 'outside');
  symlinkSync('../secret.txt', join(folder, 'escape'));
  home.env.BRYNDLEMAR_TEST_DIALOG_ANSWER = folder;
  await withSession(
    t,
    async (session) => {
      await ready(session);
      const picked = await post(session, 'sync_folder_pick');
      assert.deepEqual(picked, { ok: { token: folder, name: 'Bryndlemar' } });
      const token = picked.ok.token;
      assert.deepEqual(await post(session, 'sync_folder_check', { token }), { ok: { status: 'ok' } });
      const listing = (await post(session, 'sync_folder_list', { token, path: '' })).ok.map((e) => e.name).sort();
      assert.ok(listing.includes('journal.json') && listing.includes('blobs'));
      assert.deepEqual(await post(session, 'sync_folder_read', { token, path: 'journal.json' }), {
        ok: Buffer.from('{"entries":[]}').toString('base64'),
      });
      assert.deepEqual(await post(session, 'sync_folder_read', { token, path: 'nope.json' }), { ok: null });
      for (const path of ['../secret.txt', '/etc/passwd', 'escape']) {
        assert.deepEqual(await post(session, 'sync_folder_read', { token, path }), { err: 'bad_path' }, path);
      }
      // The raw read: the bytes as the body, null and refusals as the JSON of the base64 read.
      const raw = (path, as = token) => postBytes(session, 'sync_folder_read_bytes', { json: { token: as, path } });
      assert.deepEqual(await raw('blobs/abc'), { status: 200, type: 'application/octet-stream', bytes: [1, 2, 3] });
      assert.deepEqual(await raw('nope.json'), { status: 200, type: 'application/json', text: 'null' });
      for (const path of ['../secret.txt', '/etc/passwd', 'escape']) {
        assert.deepEqual(await raw(path), { status: 400, type: 'application/json', text: '"bad_path"' }, path);
      }
      assert.deepEqual(await raw('journal.json', '/tmp'), { status: 400, type: 'application/json', text: '"no_access"' });
      assert.deepEqual(await post(session, 'sync_folder_digest', { token, path: 'blobs/abc' }), {
        ok: createHash('sha256').update(Buffer.from([1, 2, 3])).digest('hex'),
      });
      assert.deepEqual(await post(session, 'sync_folder_digest', { token, path: 'nope.json' }), { ok: null });
      assert.deepEqual(await post(session, 'sync_folder_digest', { token, path: 'escape' }), { err: 'bad_path' });
      assert.deepEqual(await post(session, 'sync_folder_copy_out', { token, path: 'blobs/abc', name: '../x.enc' }), { err: 'bad_path' });
      const copied = await post(session, 'sync_folder_copy_out', { token, path: 'blobs/abc', name: 'blob-1.enc' });
      assert.equal(copied.ok, createHash('sha256').update(Buffer.from([1, 2, 3])).digest('hex'));
      assert.deepEqual(await post(session, 'sync_folder_check', { token: '/tmp' }), { ok: { status: 'no_access' } });
      assert.deepEqual(await post(session, 'sync_folder_forget', { token }), { ok: null });
      assert.deepEqual(await post(session, 'sync_folder_read', { token, path: 'journal.json' }), { err: 'no_access' });
    },
    { home },
  );
});
