// The program's window and embedded page, seen from outside: title, size, page content, and the
// rules that keep the page on its own origin.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import http from 'node:http';
import { once } from 'node:events';
import { join, relative } from 'node:path';
import { test } from 'node:test';

import { darkestPixel, paths, saveScreenshot, sleep, waitUntil, withSession, xwin } from './lib/harness.mjs';

const ORIGIN = 'bryndlemar://localhost';

function exportedScripts() {
  const found = [];
  const walk = (dir) => {
    for (const name of readdirSync(dir)) {
      const path = join(dir, name);
      if (statSync(path).isDirectory()) walk(path);
      else if (/\.m?js$/.test(name)) found.push(path);
    }
  };
  walk(paths.webDist);
  return found.map((path) => ({
    key: '/' + relative(paths.webDist, path),
    source: `'sha256-${createHash('sha256').update(readFileSync(path)).digest('base64')}'`,
  }));
}

// A loopback server that records every request, to prove the page never reached it.
async function recordingServer(t) {
  const requests = [];
  const server = http.createServer((request, response) => {
    requests.push(request.url);
    response.end('reached');
  });
  const connections = [];
  server.on('connection', (socket) => connections.push(socket.remoteAddress));
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  t.after(() => {
    server.closeAllConnections();
    server.close();
  });
  return { url: `http://127.0.0.1:${server.address().port}/`, requests, connections };
}

test('the window shows the embedded page', async (t) => {
  await withSession(t, async (session) => {
    const screen = await session.waitFor('[data-testid="desktop-screen"]');
    // The screen's frame can be there a moment before its words.
    const text = await waitUntil(async () => {
      const shown = await session.text(screen);
      return /Bryndlemar on this computer/.test(shown) ? shown : null;
    }, { what: 'the setup screen\'s words' }).catch(() => session.text(screen));
    assert.match(text, /Bryndlemar on this computer/);
    assert.match(text, /Restore from your phone backup/);
    assert.equal(await session.url(), `${ORIGIN}/desktop`);
    assert.equal(await session.execute('return document.title'), 'Bryndlemar');
    assert.equal(await session.execute('return window.isSecureContext && !!crypto.subtle'), true);

    assert.equal(await xwin('size'), '1200 800', 'window titled Bryndlemar, 1200 x 800');
    const shot = await saveScreenshot(session, 'window-start');
    assert.ok((await darkestPixel(shot)) < 0.3, 'the screenshot shows the dark title text');
  });
});

test('every route of the page and unknown paths serve the start page', async (t) => {
  await withSession(t, async (session) => {
    await session.waitFor('[data-testid="desktop-screen"]');
    const startPage = readFileSync(join(paths.webDist, 'index.html'), 'utf8');
    for (const path of ['/', '/desktop', '/desktop/', '/index.html', '/no/such/page', '/nope.js']) {
      const reply = await session.executeAsync(
        'const done = arguments[arguments.length - 1];' +
          'fetch(arguments[0]).then(async (r) => done({ status: r.status, type: r.headers.get("content-type"), body: await r.text() }))' +
          '.catch((e) => done({ error: String(e) }));',
        path,
      );
      assert.equal(reply.status, 200, path);
      assert.equal(reply.type, 'text/html', path);
      assert.equal(reply.body, startPage, path);
    }
    // Loading the page at a deep route or an unknown one lands on the desktop screen and its address.
    for (const path of ['/desktop/', '/no/such/page']) {
      await session.navigate(`${ORIGIN}${path}`);
      await session.waitFor('[data-testid="desktop-screen"]');
      assert.equal(await session.url(), `${ORIGIN}/desktop`, path);
    }
  });
});

test('the page runs under its content security policy', async (t) => {
  const server = await recordingServer(t);
  await withSession(t, async (session) => {
    await session.waitFor('[data-testid="desktop-screen"]');

    const headers = await session.executeAsync(
      'const done = arguments[arguments.length - 1];' +
        'Promise.all(["/index.html", arguments[0]].map((p) => fetch(p).then((r) => r.headers.get("content-security-policy"))))' +
        '.then(done, (e) => done(String(e)));',
      exportedScripts()[0].key,
    );
    const [pagePolicy, scriptPolicy] = headers;
    assert.equal(scriptPolicy, null, 'scripts carry no policy header');
    const directives = Object.fromEntries(
      pagePolicy.split('; ').map((d) => [d.split(' ')[0], d.split(' ').slice(1)]),
    );
    assert.equal(Object.keys(directives).length, 11);
    assert.deepEqual(directives['style-src'], ["'self'", "'unsafe-inline'"]);
    const scriptSources = directives['script-src'];
    assert.equal(scriptSources[0], "'self'");
    assert.deepEqual(
      scriptSources.slice(1).sort(),
      exportedScripts().map((s) => s.source).sort(),
      'script-src carries the hash of every embedded script',
    );

    const evalResult = await session.execute('try { eval("1 + 1"); return "ran"; } catch (e) { return e.name; }');
    assert.equal(evalResult, 'EvalError');

    const fetchResult = await session.executeAsync(
      'const done = arguments[arguments.length - 1];' +
        'let violated = null;' +
        'document.addEventListener("securitypolicyviolation", (e) => { violated = e.violatedDirective; });' +
        'fetch(arguments[0]).then(() => done("fetched"), () => setTimeout(() => done(violated), 50));',
      server.url,
    );
    assert.equal(fetchResult, 'connect-src');

    const inlineRan = await session.execute(
      'const s = document.createElement("script"); s.textContent = "window.__inlineRan = true";' +
        'document.body.appendChild(s); return window.__inlineRan === true;',
    );
    assert.equal(inlineRan, false, 'an injected inline script does not run');
    assert.deepEqual(server.requests, []);
  });
});

test('the window never leaves its origin nor opens another', async (t) => {
  const server = await recordingServer(t);
  await withSession(t, async (session) => {
    await session.waitFor('[data-testid="desktop-screen"]');

    await session.execute('location.href = arguments[0];', server.url);
    await sleep(1000);
    assert.equal(await session.url(), `${ORIGIN}/desktop`);

    const opened = await session.execute('return window.open(arguments[0]) === null;', server.url);
    assert.equal(opened, true, 'window.open gives nothing');
    await session.execute(
      'const a = document.createElement("a"); a.href = arguments[0]; a.target = "_blank";' +
        'document.body.appendChild(a); a.click();',
      server.url,
    );
    await sleep(1000);
    assert.equal((await session.windowHandles()).length, 1);
    assert.equal(await session.url(), `${ORIGIN}/desktop`);
    assert.deepEqual(server.requests, []);
    assert.deepEqual(server.connections, [], 'not even a connection is opened ahead of a refused navigation');

    // Reloading the app's own page stays allowed, and really loads it again.
    await session.execute('window.__beforeReload = true;');
    await session.request('POST', '/refresh', {});
    await waitUntil(async () => (await session.execute('return document.readyState === "complete" && !window.__beforeReload')));
    await session.waitFor('[data-testid="desktop-screen"]');
  });
});
