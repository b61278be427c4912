// PBKDF2 is a pure function, and the suites derive the same key from the same password and salt
// again and again at 600,000 rounds, most of a second each on a slow machine: the phone simulator
// and the fixtures derive a key to write a backup or a vault with, and the page derives it again to
// open it, once per reopening. A worker works each distinct derivation out once, whichever side
// asks. The page's code and the fixtures' still make every call; only the platform's answer is
// remembered.
const nodeCrypto = require('node:crypto');

const MEMOIZED = Symbol.for('bryndlemar.test.pbkdf2');

function bytesOf(data) {
  if (typeof data === 'string') return Buffer.from(data, 'utf8');
  if (ArrayBuffer.isView(data)) return Buffer.from(data.buffer, data.byteOffset, data.byteLength);
  return Buffer.from(new Uint8Array(data));
}

const hashName = (hash) => String(typeof hash === 'string' ? hash : hash?.name).replace('-', '').toUpperCase();
const idOf = (password, salt, iterations, bits, hash) =>
  [bytesOf(password).toString('hex'), bytesOf(salt).toString('hex'), iterations, bits, hashName(hash)].join(':');

function install() {
  const subtle = nodeCrypto.webcrypto.subtle;
  if (subtle[MEMOIZED]) return;
  const settled = new Map(); // id → the derived bytes
  const pending = new Map(); // id → the platform's promise of them

  const pbkdf2Sync = nodeCrypto.pbkdf2Sync;
  nodeCrypto.pbkdf2Sync = (password, salt, iterations, keylen, digest) => {
    const id = idOf(password, salt, iterations, keylen * 8, digest);
    let bytes = settled.get(id);
    if (!bytes) {
      bytes = new Uint8Array(pbkdf2Sync(password, salt, iterations, keylen, digest));
      settled.set(id, bytes);
    }
    return Buffer.from(bytes);
  };

  const importKey = subtle.importKey.bind(subtle);
  const deriveBits = subtle.deriveBits.bind(subtle);
  const passwords = new WeakMap(); // a PBKDF2 key → its password's bytes
  const isPbkdf2 = (algorithm) => hashName(algorithm) === 'PBKDF2';
  subtle.importKey = async (format, data, algorithm, ...rest) => {
    const key = await importKey(format, data, algorithm, ...rest);
    // A copy: a caller that wipes its password once the key is made would otherwise change the
    // bytes this key's derivations are remembered by.
    if (format === 'raw' && isPbkdf2(algorithm)) passwords.set(key, Buffer.from(bytesOf(data)));
    return key;
  };
  subtle.deriveBits = async (params, key, length) => {
    const password = passwords.get(key);
    if (!isPbkdf2(params) || password === undefined || params.salt === undefined) return deriveBits(params, key, length);
    const id = idOf(password, params.salt, params.iterations, length, params.hash);
    if (!settled.has(id)) {
      let asked = pending.get(id);
      if (!asked) {
        asked = deriveBits(params, key, length).then((bits) => settled.set(id, new Uint8Array(bits)));
        pending.set(id, asked);
        asked.then(
          () => pending.delete(id),
          () => pending.delete(id),
        );
      }
      await asked;
    }
    return new Uint8Array(settled.get(id)).buffer;
  };
  subtle[MEMOIZED] = true;
}

module.exports = { install };
