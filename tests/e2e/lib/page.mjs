// Calls into the host from inside the page, the way the page's own client does.

// Posts a JSON command through the script message handler; resolves with {ok} or {err}.
export function post(session, cmd, args = {}) {
  return session.executeAsync(
    'const done = arguments[arguments.length - 1];' +
      'window.webkit.messageHandlers.bryndlemar.postMessage({ cmd: arguments[0], args: JSON.stringify(arguments[1]) })' +
      '.then(done, (e) => done({ transport: String(e) }));',
    cmd,
    args,
  );
}

// POSTs to the byte transport; body is either {json} or {bytes: [...]} ; resolves with
// {status, type, text} or {status, type, bytes}.
export function postBytes(session, cmd, body, headers = {}) {
  return session.executeAsync(
    'const [cmd, body, headers, done] = arguments;' +
      'const init = { method: "POST", headers: { ...headers } };' +
      'if (body.bytes) { init.headers["content-type"] = "application/octet-stream"; init.body = new Uint8Array(body.bytes); }' +
      'else { init.headers["content-type"] = "application/json"; init.body = JSON.stringify(body.json); }' +
      'fetch("/__ipc/" + cmd, init).then(async (r) => {' +
      '  const type = r.headers.get("content-type");' +
      '  if (type === "application/octet-stream") done({ status: r.status, type, bytes: [...new Uint8Array(await r.arrayBuffer())] });' +
      '  else done({ status: r.status, type, text: await r.text() });' +
      '}, (e) => done({ error: String(e) }));',
    cmd,
    body,
    headers,
  );
}
