// The page's host client for code run in Node: each call is made from inside the program's page
// through the same two transports the page uses, and answered the way the page's client answers.
const JSON_CALL =
  'const [cmd, args, done] = arguments;' +
  'window.webkit.messageHandlers.bryndlemar.postMessage({ cmd, args: JSON.stringify(args) })' +
  '.then(done, (e) => done({ transport: String(e) }));';

// Bytes travel as base64 both ways, a slice at a time so that no call string grows too long.
const BYTE_CALL =
  'const [cmd, body, headers, done] = arguments;' +
  'const decode = (text) => Uint8Array.from(atob(text), (c) => c.charCodeAt(0));' +
  'const encode = (bytes) => { let s = ""; for (let i = 0; i < bytes.length; i += 32768) s += String.fromCharCode(...bytes.subarray(i, i + 32768)); return btoa(s); };' +
  'const init = { method: "POST", headers: { ...headers } };' +
  'if (body.base64 !== undefined) { init.headers["content-type"] = "application/octet-stream"; init.body = decode(body.base64); }' +
  'else { init.headers["content-type"] = "application/json"; init.body = JSON.stringify(body.json); }' +
  'fetch("/__ipc/" + encodeURIComponent(cmd), init).then(async (r) => {' +
  '  const type = r.headers.get("content-type") || "";' +
  '  if (r.ok && type.startsWith("application/octet-stream")) done({ status: r.status, base64: encode(new Uint8Array(await r.arrayBuffer())) });' +
  '  else done({ status: r.status, text: await r.text() });' +
  '}, (e) => done({ transport: String(e) }));';

const RAW_REPLY = new Set(['import_read', 'sync_folder_read_bytes']);

function isBytes(value) {
  return value instanceof ArrayBuffer || ArrayBuffer.isView(value);
}

// Calls go one at a time: WebDriver may run two scripts sent together in either order, and the
// page's import sends statements ahead of their answers, relying on the host taking them in order.
export function sessionTransport(session) {
  let last = Promise.resolve();
  const call = sessionCall(session);
  return (cmd, args, options) => {
    const next = last.then(() => call(cmd, args, options));
    last = next.catch(() => {});
    return next;
  };
}

function sessionCall(session) {
  return async (cmd, args, options = {}) => {
    if (isBytes(args) || RAW_REPLY.has(cmd)) {
      const body = isBytes(args)
        ? { base64: Buffer.from(args instanceof ArrayBuffer ? new Uint8Array(args) : new Uint8Array(args.buffer, args.byteOffset, args.byteLength)).toString('base64') }
        : { json: args ?? {} };
      const reply = await session.executeAsync(BYTE_CALL, cmd, body, options.headers ?? {});
      if (reply.transport) throw new Error(`${cmd}: ${reply.transport}`);
      if (reply.base64 !== undefined) {
        const bytes = Buffer.from(reply.base64, 'base64');
        return bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength);
      }
      const value = JSON.parse(reply.text);
      if (reply.status >= 400) throw value;
      return value;
    }
    // As the page's client sends them: JSON forms (toJSON) applied.
    const reply = await session.executeAsync(JSON_CALL, cmd, JSON.parse(JSON.stringify(args ?? {})));
    if (reply && 'err' in reply) throw reply.err;
    if (reply && 'ok' in reply) return reply.ok;
    throw new Error(`${cmd}: ${reply?.transport ?? 'no answer'}`);
  };
}
