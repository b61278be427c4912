// e2e: own network
// Receiving from the phone and the raw link, as the program does them: the page calls the commands
// the receive sheet and the direct sync will call, and the C++ phone on the other end of the
// network's link reads the code from the state, confirms, sends its backup and resumes.
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { createReadStream, existsSync, openSync, writeSync, closeSync } from 'node:fs';
import { connect } from 'node:net';
import { join } from 'node:path';
import { test } from 'node:test';

import { caller, openPage } from './lib/direct.mjs';
import { sleep, waitUntil } from './lib/harness.mjs';
import { startPhone } from './lib/phonePeer.mjs';

const MB = 1_000_000;

async function sha256(path) {
  const hash = createHash('sha256');
  for await (const chunk of createReadStream(path)) hash.update(chunk);
  return hash.digest('hex');
}

function writeBackup(path, size) {
  const fd = openSync(path, 'w');
  for (let at = 0; at < size; at += 4 * MB) writeSync(fd, randomBytes(Math.min(4 * MB, size - at)));
  closeSync(fd);
}

function transferEvents(page) {
  return page
    .events()
    .filter((line) => line.startsWith('desktop-transfer '))
    .map((line) => JSON.parse(line.slice('desktop-transfer '.length)));
}

test('a backup from the phone, confirmed in either order, becomes the picked backup file', async (t) => {
  const page = await openPage(t);
  const call = caller(page);
  const backup = join(page.home.home, 'phone.bryndlemar');
  writeBackup(backup, 50 * MB);
  const expected = await sha256(backup);
  const staged = join(page.home.dataDir, 'transfer-incoming');

  for (const order of ['desktop first', 'phone first']) {
    const eventsBefore = transferEvents(page).length;
    const { ok: waiting } = await call('transfer_start');
    assert.equal(waiting.phase, 'waiting');
    // The host's own text keeps its key order (the reply's object may come back in another).
    assert.ok(page.events().includes(`desktop-transfer {"phase":"waiting","code":"${waiting.code}","expiresAt":${waiting.expiresAt}}`));
    assert.ok(waiting.code.startsWith('bryndlemar-transfer:1:'));

    const phone = startPhone(t, ['send', '--code', waiting.code, '--file', backup, '--window', String(4 * 1024 * 1024),
      '--copy-id', `copy-${order.replace(' ', '-')}-0123456789`, '--key', 'the backup passphrase from the phone']);
    const [, number] = await phone.line(/^number (\d{6})$/);
    const confirm = await waitUntil(async () => {
      const { ok } = await call('transfer_state');
      return ok.phase === 'confirm' ? ok : null;
    }, { what: 'the confirm phase' });
    assert.deepEqual(confirm, { phase: 'confirm', number, confirmedHere: false }, 'both sides show the same six digits');

    if (order === 'desktop first') {
      assert.deepEqual(await call('transfer_confirm'), { ok: null });
      await phone.line(/^confirmed$/);
      assert.deepEqual((await call('transfer_state')).ok, { phase: 'confirm', number, confirmedHere: true });
      phone.send('confirm');
    } else {
      phone.send('confirm');
      await sleep(300);
      assert.deepEqual((await call('transfer_state')).ok, { phase: 'confirm', number, confirmedHere: false });
      assert.deepEqual(await call('transfer_confirm'), { ok: null });
    }
    await waitUntil(async () => (await call('transfer_state')).ok.phase === 'received', { timeoutMs: 120000, what: 'the whole file' });
    await phone.line(/^sent 50000000$/);

    const { ok: received } = await call('transfer_open_received');
    assert.deepEqual(received, { key: 'the backup passphrase from the phone', vaultId: '0b7e4c2a-5d1f-4e8a-9c3b-6a2d8f1e7c40', size: 50 * MB });
    assert.deepEqual((await call('import_picked')).ok, { name: 'incoming.bryndlemar', folder: 'transfer-incoming', size: 50 * MB });
    assert.equal(await sha256(join(staged, 'incoming.bryndlemar')), expected, 'the same bytes as on the phone');
    assert.deepEqual(await call('transfer_open_received'), { err: 'failed' }, 'the passphrase is handed out once');

    assert.deepEqual(await call('transfer_finish', { outcome: 'saved' }), { ok: null });
    await phone.line(/^done$/);
    assert.equal(await phone.exit, 0);
    assert.equal(existsSync(staged), false, 'the staging folder is gone');
    assert.deepEqual(await call('import_picked'), { ok: null });
    assert.deepEqual(await call('transfer_state'), { ok: null });

    // What the page heard, in order.
    const phases = transferEvents(page).slice(eventsBefore).map((state) => state.phase);
    const expectedStart = order === 'desktop first' ? ['waiting', 'confirm', 'confirm', 'preparing'] : ['waiting', 'confirm', 'preparing'];
    assert.deepEqual(phases.slice(0, expectedStart.length), expectedStart);
    assert.deepEqual(phases.slice(-2), ['received', 'done']);
    const progress = transferEvents(page).slice(eventsBefore).filter((state) => state.phase === 'transferring');
    assert.ok(progress.length >= 1);
    assert.deepEqual(progress.at(-1), { phase: 'transferring', done: 50 * MB, total: 50 * MB, resumed: false, restarted: false });
  }
});

test('a lock while receiving leaves the transfer resumable, and the next session continues it', async (t) => {
  const page = await openPage(t);
  const call = caller(page);
  const backup = join(page.home.home, 'phone.bryndlemar');
  writeBackup(backup, 50 * MB);
  const staged = join(page.home.dataDir, 'transfer-incoming');
  const copy = ['--copy-id', 'copy-interrupted-0123456789', '--window', String(4 * 1024 * 1024)];

  const { ok: first } = await call('transfer_start');
  const phone = startPhone(t, ['send', '--code', first.code, '--file', backup, '--auto-confirm', '--pause-at', String(20 * MB), ...copy]);
  await phone.line(/^number \d{6}$/);
  await call('transfer_confirm');
  await phone.line(/^paused \d+$/);
  assert.equal((await call('transfer_state')).ok.phase, 'transferring');

  // The page's lock: the host's clean-up suspends the transfer, then the page starts afresh.
  await page.eval('window.__old = true; setTimeout(() => window.webkit.messageHandlers.bryndlemar.postMessage({ cmd: "lock_fresh_page", args: JSON.stringify({ cause: "screen-lock" }) }), 50); return 1;');
  await page.waitFor('return !window.__old && !!document.querySelector(\'[data-testid="desktop-screen"]\');', 'the fresh page');
  await phone.line(/^closed$/);
  assert.deepEqual((await call('transfer_state')).ok, { phase: 'failed', reason: 'closed', canResume: true });
  assert.ok(existsSync(join(staged, 'incoming.bryndlemar')), 'the bytes held stay for the phone');

  const { ok: second } = await call('transfer_start');
  const again = startPhone(t, ['send', '--code', second.code, '--file', backup, '--auto-confirm', ...copy]);
  await again.line(/^number \d{6}$/);
  await call('transfer_confirm');
  await waitUntil(async () => (await call('transfer_state')).ok.phase === 'received', { timeoutMs: 120000, what: 'the rest of the file' });
  const [, from] = await again.line(/^accept (\d+)$/);
  assert.ok(Number(from) >= 4 * 1024 * 1024, `continued from the bytes held (${from})`);
  const resumed = transferEvents(page).find((state) => state.phase === 'transferring' && state.resumed);
  assert.ok(resumed, 'the page is told the transfer resumed');
  assert.equal(await sha256(join(staged, 'incoming.bryndlemar')), await sha256(backup));
  await call('transfer_finish', { outcome: 'saved' });
  await again.line(/^done$/);
});

test('the raw link carries bytes both ways and closes without waiting for its peer', async (t) => {
  const page = await openPage(t);
  const call = caller(page);
  const CHANNEL = 424242;
  // The page's channel delivery, watched for one channel id.
  await page.eval(`
    window.__link = [];
    const delivery = window.__BRYNDLEMAR_IPC__;
    const original = delivery.channel.bind(delivery);
    delivery.channel = (id, index, message) => (id === ${CHANNEL} ? window.__link.push([index, JSON.parse(message)]) : original(id, index, message));
    return true;`);
  const messages = async () => (await page.eval('return window.__link;')).sort((a, b) => a[0] - b[0]).map(([, m]) => m);
  const send = (bytes) =>
    page.eval(`const r = await fetch("/__ipc/link_send", { method: "POST", headers: { "content-type": "application/octet-stream" }, body: Uint8Array.from(atob(${JSON.stringify(Buffer.from(bytes).toString('base64'))}), (c) => c.charCodeAt(0)) }); return { status: r.status, body: await r.json() };`);

  // Through the byte transport, whose answer is the host's own text.
  const listened = await page.eval(`const r = await fetch("/__ipc/link_listen", { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify({ onEvent: "__CHANNEL__:${CHANNEL}" }) }); return await r.text();`);
  assert.match(listened, /^\{"port":\d+,"addresses":\[/);
  const info = JSON.parse(listened);
  assert.deepEqual([...info.addresses].sort(), ['10.213.7.1', '10.213.7.2'], 'the namespace\'s two addresses, as the system lists them');
  assert.deepEqual(await send([1, 2, 3]), { status: 400, body: 'No connection' });

  const peer = connect(info.port, info.addresses[0]);
  t.after(() => peer.destroy());
  const fromLink = [];
  peer.on('data', (chunk) => fromLink.push(chunk));
  await waitUntil(async () => (await messages()).some((m) => m.type === 'accepted'), { what: 'accepted' });

  // Echo: the peer's bytes reach the page, the page's bytes reach the peer.
  peer.write('hello from the phone');
  const hello = await waitUntil(async () => (await messages()).find((m) => m.type === 'data'), { what: 'the first data' });
  assert.equal(Buffer.from(hello.bytes, 'base64').toString(), 'hello from the phone');
  assert.deepEqual(await send(Buffer.from(hello.bytes, 'base64')), { status: 200, body: null });
  await waitUntil(() => Buffer.concat(fromLink).toString() === 'hello from the phone', { what: 'the echo' });

  // 100,000 bytes at once arrive as several messages of at most 64 KiB, in order.
  const big = randomBytes(100_000);
  peer.write(big);
  const data = await waitUntil(async () => {
    const all = (await messages()).filter((m) => m.type === 'data').slice(1);
    return all.reduce((n, m) => n + Buffer.from(m.bytes, 'base64').length, 0) >= big.length ? all : null;
  }, { what: 'the 100,000 bytes' });
  assert.ok(data.length >= 2, `${data.length} messages`);
  for (const m of data) assert.ok(Buffer.from(m.bytes, 'base64').length <= 65536);
  assert.ok(Buffer.concat(data.map((m) => Buffer.from(m.bytes, 'base64'))).equals(big));

  // The peer stops reading; a large send blocks on it, and closing does not wait for it.
  peer.pause();
  await page.eval(`window.__blocked = fetch("/__ipc/link_send", { method: "POST", headers: { "content-type": "application/octet-stream" }, body: new Uint8Array(32 * 1024 * 1024) }).then(async (r) => ({ status: r.status, body: await r.json() })); return true;`);
  await sleep(500);
  const timed = (cmd) =>
    page.eval(`const t0 = performance.now(); await window.webkit.messageHandlers.bryndlemar.postMessage({ cmd: ${JSON.stringify(cmd)}, args: "{}" }); return performance.now() - t0;`);
  const roundTrip = await timed('transfer_state');
  const closing = await timed('link_close');
  assert.ok(closing < roundTrip + 100, `link_close took ${closing.toFixed(1)} ms (a call takes ${roundTrip.toFixed(1)} ms)`);
  const blocked = await page.eval('return await window.__blocked;');
  assert.equal(blocked.status, 400, 'the blocked send fails');
  await waitUntil(async () => (await messages()).filter((m) => m.type === 'closed').length === 1, { what: 'closed' });
  assert.deepEqual(await send([1]), { status: 400, body: 'closed' });
});

test('quitting while the phone is connected cancels the transfer and tells the phone', async (t) => {
  const page = await openPage(t);
  const call = caller(page);
  const { ok: waiting } = await call('transfer_start');
  const phone = startPhone(t, ['send', '--code', waiting.code, '--file', '/dev/null', '--auto-confirm']);
  await phone.line(/^number \d{6}$/);
  await waitUntil(async () => (await call('transfer_state')).ok.phase === 'confirm', { what: 'the confirm phase' });
  page.send('menu quit');
  await phone.line(/^cancel$/);
  assert.equal((await page.app.exit).code, 0);
  assert.deepEqual(transferEvents(page).at(-1), { phase: 'failed', reason: 'cancelled', canResume: false });
});
