// The command interface seen from the real page: permissions, argument refusals, the byte
// transport, events, the clipboard, opening saved addresses and printing.
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { promisify } from 'node:util';

import { darkestPixel, freshHome, paths, saveScreenshot, sleep, waitUntil, withSession, xwin } from './lib/harness.mjs';
import { post, postBytes } from './lib/page.mjs';

const run = promisify(execFile);
// A loaded machine can take more than ten seconds to start the page.
const ready = (session) => session.waitFor('[data-testid="desktop-screen"]', 30000);

async function xclip(...args) {
  try {
    const { stdout } = await run('xclip', ['-selection', 'clipboard', ...args], { encoding: 'buffer' });
    return stdout.toString('utf8');
  } catch {
    return null; // nothing on the clipboard
  }
}

// Puts text on the clipboard from another program; xclip stays to serve it until replaced. The
// program's own offer carries the history hint and xclip's does not, so the wait holds even when
// both offer the same text.
async function otherProgramCopies(text) {
  const child = spawn('xclip', ['-selection', 'clipboard', '-i'], { stdio: ['pipe', 'ignore', 'ignore'] });
  child.stdin.end(text);
  await waitUntil(
    async () => (await xclip('-o')) === text && !/x-kde-passwordManagerHint/.test((await xclip('-o', '-t', 'TARGETS')) ?? ''),
    { what: 'xclip to own the clipboard' },
  );
}

test('permissions and argument refusals', async (t) => {
  await withSession(t, async (session) => {
    await ready(session);
    const refused = async (cmd) => assert.deepEqual(await post(session, cmd), { err: `Command ${cmd} not allowed by ACL` }, cmd);
    for (const cmd of ['db_All', 'db_all ', 'nope', 'plugin:window|close', 'plugin:app|default_window_icon', 'plugin:dialog|open']) {
      await refused(cmd);
    }
    assert.deepEqual(await post(session, 'plugin:app|version'), { ok: '1.0.0' });
    assert.deepEqual(await post(session, 'plugin:event|listen', { event: 'desktop-menu', handler: 7 }), { ok: 7 });
    assert.deepEqual(await post(session, 'plugin:event|unlisten', { event: 'desktop-menu', eventId: 7 }), { ok: null });

    assert.deepEqual(await post(session, 'db_all', { sql: 'select 1' }), {
      err: 'invalid args `params` for command `db_all`: command db_all missing required key params',
    });
    assert.deepEqual(await post(session, 'lock_cause_take', { unexpected: 1 }), { ok: null }, 'extra keys are ignored');

    const offset = await postBytes(session, 'import_read', { json: { offset: -1, length: 1 } });
    assert.equal(offset.status, 400);
    assert.match(JSON.parse(offset.text), /^invalid args `offset` for command `import_read`: /);
    const length = await postBytes(session, 'import_read', { json: { offset: 0, length: 4294967296 } });
    assert.match(JSON.parse(length.text), /^invalid args `length` for command `import_read`: /);

    assert.deepEqual(await post(session, 'import_stage_write', { anything: 1 }), {
      err: { code: 'import', message: 'No file name.' },
    });
    const jsonBody = await postBytes(session, 'import_stage_write', { json: { a: 1 } }, { 'bd-name': 'x.enc', 'bd-append': '0' });
    assert.deepEqual([jsonBody.status, JSON.parse(jsonBody.text)], [400, { code: 'import', message: 'Expected raw bytes.' }]);
    const noName = await postBytes(session, 'import_stage_write', { bytes: [1, 2, 3] });
    assert.deepEqual(JSON.parse(noName.text), { code: 'import', message: 'No file name.' });

    const bytesForValue = await postBytes(session, 'clipboard_write_secret', { bytes: [104, 105] });
    assert.equal(
      JSON.parse(bytesForValue.text),
      'invalid args `text` for command `clipboard_write_secret`: command clipboard_write_secret expected a value for key text but the IPC call used a bytes payload',
    );
    const unknown = await postBytes(session, 'db_All', { bytes: [1] });
    assert.deepEqual([unknown.status, JSON.parse(unknown.text)], [400, 'Command db_All not allowed by ACL']);
  });
});

// Requests a hostile page (or only its images and styles) could make: each is refused in its usual
// form and the program runs on.
test('names that are not text, names with a NUL and arguments a million deep are refused; the program runs on', async (t) => {
  await withSession(t, async (session) => {
    await ready(session);
    const acl = (name) => `Command ${name} not allowed by ACL`;

    // No script needed: an image address reaches the byte path with a GET.
    const image = await session.executeAsync(
      'const done = arguments[0]; const img = new Image(); img.onload = () => done("load"); img.onerror = () => done("error");' +
        'img.src = "/__ipc/%ff"; document.body.appendChild(img);',
    );
    assert.equal(image, 'error');
    for (const method of ['GET', 'POST']) {
      const answer = await session.executeAsync(
        'const [method, done] = arguments; fetch("/__ipc/%ff%fe", { method }).then(async (r) => done([r.status, await r.text()]), (e) => done(String(e)));',
        method,
      );
      assert.deepEqual(answer, [400, JSON.stringify(acl('\ufffd\ufffd'))], method);
    }
    const surrogate = await session.executeAsync(
      'const done = arguments[0]; window.webkit.messageHandlers.bryndlemar.postMessage({ cmd: "db_all" + String.fromCharCode(0xd800), args: "{}" })' +
        '.then(done, (e) => done({ transport: String(e) }));',
    );
    assert.deepEqual(surrogate, { err: acl('db_all\\ud800') }, 'a name with no exact UTF-8 form keeps its escaped spelling');

    // A name of any length is echoed only by its start.
    const long = await session.executeAsync(
      'const done = arguments[0]; const cmd = "db_all" + "x".repeat(8 << 20);' +
        'const message = window.webkit.messageHandlers.bryndlemar.postMessage({ cmd, args: "{}" });' +
        'const bytes = fetch("/__ipc/db_all" + "y".repeat(8000), { method: "POST", body: "{}" }).then((r) => r.text());' +
        'Promise.all([message, bytes]).then(done, (e) => done(String(e)));',
    );
    assert.deepEqual(long, [{ err: acl(`db_all${'x'.repeat(58)}\u2026`) }, JSON.stringify(acl(`db_all${'y'.repeat(58)}\u2026`))]);

    const args = { sql: 'select 1', params: [] };
    assert.deepEqual(await post(session, 'db_all\u0000x', args), { err: acl('db_all\u0000x') });
    const viaBytes = await postBytes(session, 'db_all%00x', { json: args });
    assert.deepEqual([viaBytes.status, JSON.parse(viaBytes.text)], [400, acl('db_all\u0000x')]);

    const deep = await session.executeAsync(
      'const done = arguments[0]; const args = \'{"sql":"select 1","params":\' + "[".repeat(1e6) + "]".repeat(1e6) + "}";' +
        'const message = window.webkit.messageHandlers.bryndlemar.postMessage({ cmd: "db_all", args });' +
        'const bytes = fetch("/__ipc/db_all", { method: "POST", headers: { "content-type": "application/json" }, body: args }).then((r) => r.text());' +
        'const listen = window.webkit.messageHandlers.bryndlemar.postMessage({ cmd: "plugin:event|listen", args: \'{"handler":\' + "[".repeat(1e6) + "}" });' +
        'Promise.all([message, bytes, listen]).then(done, (e) => done(String(e)));',
    );
    const tooDeep = 'invalid args `sql` for command `db_all`: the arguments are nested more than 64 levels deep';
    assert.deepEqual(deep, [{ err: tooDeep }, JSON.stringify(tooDeep), { ok: 0 }]);

    assert.deepEqual(await post(session, 'lock_cause_take'), { ok: null }, 'the program still answers');
    const shot = await saveScreenshot(session, 'ipc-after-hostile-requests');
    assert.ok((await darkestPixel(shot)) < 0.5, 'the page is still drawn');
  });
});

test('a page of another origin is refused every command', async (t) => {
  const home = freshHome(t);
  home.env.BRYNDLEMAR_TEST_EXTRA_ORIGIN = 'bryndlemar://elsewhere';
  await withSession(
    t,
    async (session) => {
      await ready(session);
      assert.equal(await session.url(), 'bryndlemar://elsewhere/desktop', 'the same page, served under another origin');
      for (const cmd of ['lock_cause_take', 'plugin:app|version', 'plugin:event|listen', 'clipboard_clear_if_ours']) {
        assert.deepEqual(await post(session, cmd), { err: `Command ${cmd} not allowed by ACL` }, cmd);
      }
      const viaBytes = await postBytes(session, 'lock_cause_take', { json: {} });
      assert.deepEqual([viaBytes.status, JSON.parse(viaBytes.text)], [400, 'Command lock_cause_take not allowed by ACL']);
    },
    { home },
  );
});

test('events reach the page with their payload intact', async (t) => {
  const home = freshHome(t);
  const control = join(home.home, 'control');
  home.env.BRYNDLEMAR_TEST_CONTROL = control;
  await withSession(
    t,
    async (session) => {
      await ready(session);
      await session.execute(
        'window.__seen = []; const d = window.__BRYNDLEMAR_IPC__; const original = d.event.bind(d);' +
          'd.event = (name, payload) => { window.__seen.push([name, payload]); original(name, payload); };',
      );
      writeFileSync(control, 'event\n');
      // The program this session's driver started: other tests run their own copies at the same time.
      const escaped = paths.binary.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
      const { stdout } = await run('pgrep', ['-P', String(session.driver.child.pid), '-f', `^${escaped} --automation`]);
      process.kill(Number(stdout.trim()), 'SIGUSR2');
      const seen = await waitUntil(async () => {
        const value = await session.execute('return window.__seen;');
        return value.length ? value : null;
      });
      assert.equal(seen.length, 1);
      assert.equal(seen[0][0], 'bryndlemar-test');
      assert.deepEqual(JSON.parse(seen[0][1]), {
        text: '</script><script>alert(1)</script> " \' ` ${x} \u2028 \u00fcn\u00ef \\',
      });
    },
    { home },
  );
});

// Large answers make the JavaScript engine of the program itself collect garbage, which stops its
// threads with SIGUSR1: a handler of that signal in the program would hang it at the first collection.
test('large answers keep reaching the page', async (t) => {
  const home = freshHome(t);
  const folder = join(home.home, 'Sync');
  mkdirSync(folder, { recursive: true });
  const bytes = Buffer.alloc(3_000_000);
  for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 31) & 0xff;
  writeFileSync(join(folder, 'blob'), bytes);
  home.env.BRYNDLEMAR_TEST_DIALOG_ANSWER = folder;
  await withSession(
    t,
    async (session) => {
      await ready(session);
      const { token } = (await post(session, 'sync_folder_pick')).ok;
      const expected = bytes.toString('base64');
      for (let i = 0; i < 40; i++) {
        const length = await session.executeAsync(
          'const [token, done] = arguments;' +
            'window.webkit.messageHandlers.bryndlemar.postMessage({ cmd: "sync_folder_read", args: JSON.stringify({ token, path: "blob" }) })' +
            '.then((r) => done(r.ok.length), (e) => done(String(e)));',
          token,
        );
        assert.equal(length, expected.length, `answer ${i}`);
      }
    },
    { home },
  );
});

test('clipboard secrets are marked, and cleared only while still ours', async (t) => {
  await withSession(t, async (session) => {
    await ready(session);
    assert.deepEqual(await post(session, 'clipboard_clear_if_ours'), { ok: false }, 'nothing written yet');

    const secret = 'c0rrect horse \u00fcn\u00ef';
    assert.deepEqual(await post(session, 'clipboard_write_secret', { text: secret, more: 1 }), { ok: null });
    assert.equal(await xclip('-o'), secret);
    assert.match(await xclip('-o', '-t', 'TARGETS'), /x-kde-passwordManagerHint/);
    assert.equal(await xclip('-o', '-t', 'x-kde-passwordManagerHint'), 'secret');

    assert.deepEqual(await post(session, 'clipboard_clear_if_ours'), { ok: true });
    assert.equal(await xclip('-o'), null, 'the clipboard is empty');
    assert.deepEqual(await post(session, 'clipboard_clear_if_ours'), { ok: false });

    await post(session, 'clipboard_write_secret', { text: 'first' });
    await otherProgramCopies('something the user copied');
    assert.deepEqual(await post(session, 'clipboard_clear_if_ours'), { ok: false });
    assert.equal(await xclip('-o'), 'something the user copied');

    await post(session, 'clipboard_write_secret', { text: 'same text' });
    await otherProgramCopies('same text');
    assert.deepEqual(await post(session, 'clipboard_clear_if_ours'), { ok: true }, 'the same text counts as ours');
    assert.equal(await xclip('-o'), null);
  });
});

test('saved addresses go to the desktop browser, and only web addresses', async (t) => {
  const home = freshHome(t);
  // A recorder registered as the desktop's browser: it writes the address it was given.
  const log = join(home.home, 'opened.log');
  const recorder = join(home.home, 'recorder.sh');
  writeFileSync(recorder, `#!/bin/sh\nprintf '%s\\n' "$@" >> '${log}'\n`);
  chmodSync(recorder, 0o755);
  mkdirSync(join(home.home, 'share/applications'), { recursive: true });
  writeFileSync(
    join(home.home, 'share/applications/recorder.desktop'),
    `[Desktop Entry]\nType=Application\nName=Recorder\nExec=${recorder} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n`,
  );
  mkdirSync(join(home.home, 'config'), { recursive: true });
  writeFileSync(
    join(home.home, 'config/mimeapps.list'),
    '[Default Applications]\nx-scheme-handler/http=recorder.desktop\nx-scheme-handler/https=recorder.desktop\n',
  );

  await withSession(
    t,
    async (session) => {
      await ready(session);
      const accepted = [
        [' https://example.com/ \n', 'https://example.com/'],
        ['HTTPS://Example.COM/Path', 'HTTPS://Example.COM/Path'],
        ['http://user:pw@host.test:8080/x?y#z', 'http://user:pw@host.test:8080/x?y#z'],
      ];
      for (const [url] of accepted) assert.deepEqual(await post(session, 'open_saved_website', { url }), { ok: null }, url);
      const refused = ['mailto:x@y', 'javascript:alert(1)', 'file:///etc/passwd', 'https:example.com', 'https://',
        'https://a b.c', 'https://a.b/\tx', 'https://a.b/\u007f', 'https://\u00e9.fr', 'https://a_b.c'];
      for (const url of refused) {
        assert.deepEqual(
          await post(session, 'open_saved_website', { url }),
          { err: 'Only web addresses (http or https) can be opened.' },
          JSON.stringify(url),
        );
      }
      const opened = await waitUntil(() => {
        if (!existsSync(log)) return null;
        const lines = readFileSync(log, 'utf8').trim().split('\n');
        return lines.length >= accepted.length ? lines : null;
      });
      await sleep(500); // nothing refused may arrive late
      assert.deepEqual(readFileSync(log, 'utf8').trim().split('\n').sort(), accepted.map(([, sent]) => sent).sort());
      assert.equal(opened.length, accepted.length);
    },
    { home },
  );
});

test('printing answers at once and opens the print dialog', async (t) => {
  await withSession(t, async (session) => {
    await ready(session);
    assert.deepEqual(await post(session, 'print_page'), { ok: null });
    await waitUntil(() => xwin('size', 'Print'), { what: 'the print dialog' });
    assert.equal(await xwin('close', 'Print'), '');
    await waitUntil(async () => (await xwin('size', 'Print')) === null, { what: 'the dialog to close' });
    assert.deepEqual(await post(session, 'lock_cause_take'), { ok: null }, 'the page still answers');
  });
});
