import { CryptoError, VaultLockedError } from '../crypto/errors';
import { decrypt, encrypt } from '../crypto/primitives';
import { getDEK, getInFlightWriteCount, getLockEpoch, getOpeningKey, isUnlocked, onDEKWiped, setDEK, wipeDEK, withWriteGuard } from './holder';

const key = () => new Uint8Array(32).fill(5);

afterEach(() => wipeDEK());

describe('data-key holder', () => {
  it('hands out copies that survive a wipe while its own array is zeroed', () => {
    const held = key();
    setDEK(held);
    const copy = getDEK();
    expect(copy).not.toBe(held);
    wipeDEK();
    expect(held).toEqual(new Uint8Array(32));
    expect(copy).toEqual(key());
    expect(isUnlocked()).toBe(false);
    expect(() => getDEK()).toThrow(new VaultLockedError('Vault is locked. DEK is not available.'));
  });

  it('refuses a key of another length and stays locked', () => {
    expect(() => setDEK(new Uint8Array(16).fill(1))).toThrow(new CryptoError('Invalid DEK length: expected 32, got 16'));
    expect(isUnlocked()).toBe(false);
  });

  it('raises the epoch and runs every listener in order on each wipe, locked or not', () => {
    const calls: string[] = [];
    const removeFirst = onDEKWiped(() => calls.push('first'));
    const removeFailing = onDEKWiped(() => {
      calls.push('failing');
      throw new Error('listener fault');
    });
    const removeLast = onDEKWiped(() => calls.push('last'));
    const before = getLockEpoch();
    wipeDEK();
    wipeDEK();
    expect(getLockEpoch()).toBe(before + 2);
    expect(calls).toEqual(['first', 'failing', 'last', 'first', 'failing', 'last']);
    removeFailing();
    removeFirst();
    wipeDEK();
    expect(calls.slice(6)).toEqual(['last']);
    removeLast();
  });
});

describe('the session opening key', () => {
  it('is imported once per unlock, opens blobs, and cannot be exported or used to seal', async () => {
    setDEK(key());
    const first = await getOpeningKey();
    expect(await getOpeningKey()).toBe(first);
    expect(first.extractable).toBe(false);
    expect(first.usages).toEqual(['decrypt']);
    const blob = await encrypt('secret', key());
    await expect(decrypt(blob, first)).resolves.toBe('secret');
    await expect(crypto.subtle.exportKey('raw', first)).rejects.toBeDefined();
    await expect(crypto.subtle.encrypt({ name: 'AES-GCM', iv: new Uint8Array(12) }, first, new Uint8Array(1))).rejects.toBeDefined();
  });

  it('is gone at the lock: none is handed out until the next unlock, which imports afresh', async () => {
    setDEK(key());
    const before = await getOpeningKey();
    wipeDEK();
    await expect(getOpeningKey()).rejects.toBeInstanceOf(VaultLockedError);
    setDEK(new Uint8Array(32).fill(9));
    const after = await getOpeningKey();
    expect(after).not.toBe(before);
    await expect(decrypt(await encrypt('x', key()), after)).rejects.toBeInstanceOf(CryptoError);
  });

  it('is not kept when the lock comes while it is being imported, nor for another key', async () => {
    setDEK(key());
    const pending = getOpeningKey();
    wipeDEK();
    await pending;
    setDEK(key());
    expect(await getOpeningKey()).not.toBe(await pending);
    const held = await getOpeningKey();
    setDEK(new Uint8Array(32).fill(9));
    expect(await getOpeningKey()).not.toBe(held);
  });

  it('refuses a wiped all-zero key and tries again on the next call', async () => {
    const zeros = new Uint8Array(32);
    setDEK(zeros);
    await expect(getOpeningKey()).rejects.toBeInstanceOf(CryptoError);
    zeros.fill(3);
    await expect(getOpeningKey()).resolves.toBeDefined();
  });
});

describe('withWriteGuard', () => {
  it('refuses to start while locked, before counting the write', async () => {
    const task = jest.fn(async () => 'done');
    await expect(withWriteGuard(task)).rejects.toBeInstanceOf(VaultLockedError);
    expect(task).not.toHaveBeenCalled();
    expect(getInFlightWriteCount()).toBe(0);
  });

  it('counts the write while it runs and returns its result', async () => {
    setDEK(key());
    let seen = -1;
    await expect(
      withWriteGuard(async (guard) => {
        guard();
        seen = getInFlightWriteCount();
        return 7;
      }),
    ).resolves.toBe(7);
    expect(seen).toBe(1);
    expect(getInFlightWriteCount()).toBe(0);
  });

  it('fails a guard taken before a lock even after the vault was unlocked again', async () => {
    setDEK(key());
    let release!: () => void;
    const paused = new Promise<void>((resolve) => (release = resolve));
    const write = withWriteGuard(async (guard) => {
      await paused;
      guard();
      return 'written';
    });
    wipeDEK();
    setDEK(key());
    release();
    await expect(write).rejects.toBeInstanceOf(VaultLockedError);
    expect(getInFlightWriteCount()).toBe(0);
  });
});
