// The suites' own set-up: the byte-array equality and the remembered PBKDF2 derivations.

describe('byte arrays in equality', () => {
  const bytes = [1, 2, 250];
  it.each([
    ['two Uint8Arrays of the same bytes', new Uint8Array(bytes), new Uint8Array(bytes), true],
    ['two Uint8Arrays of other bytes', new Uint8Array(bytes), new Uint8Array([1, 2, 251]), false],
    ['a Buffer and a Uint8Array of the same bytes', Buffer.from(bytes), new Uint8Array(bytes), false],
    ['a Uint8Array and a Uint16Array', new Uint8Array(bytes), new Uint16Array(bytes), false],
  ])('%s', (_, a, b, equal) => {
    for (const [x, y] of [[a, b], [b, a]]) {
      expect(equalsOf(() => expect(x).toEqual(y))).toBe(equal);
      expect(equalsOf(() => expect(x).toStrictEqual(y))).toBe(equal);
    }
  });
});

function equalsOf(check: () => void): boolean {
  try {
    check();
    return true;
  } catch {
    return false;
  }
}

describe('remembered PBKDF2 derivations', () => {
  const derive = async (key: CryptoKey) =>
    new Uint8Array(await crypto.subtle.deriveBits({ name: 'PBKDF2', hash: 'SHA-256', salt: new Uint8Array(16), iterations: 1000 }, key, 256));
  const importPassword = (password: Uint8Array<ArrayBuffer>) => crypto.subtle.importKey('raw', password, 'PBKDF2', false, ['deriveBits']);

  it('keeps the password a key was made from, also when the caller wipes its bytes', async () => {
    const password = new TextEncoder().encode('correct horse');
    const key = await importPassword(password);
    password.fill(0);
    const wiped = await importPassword(new Uint8Array(password.length));
    const fromKey = await derive(key);
    expect(await derive(wiped)).not.toEqual(fromKey);
    expect(fromKey).toEqual(await derive(await importPassword(new TextEncoder().encode('correct horse'))));
  });
});
