import { Buffer } from 'node:buffer';
import { createHash } from 'node:crypto';

import * as phone from '../../../tools/phone-sim/src/sync/crypto';
import { SeededRandom } from '../../../tools/phone-sim/src/random';
import { sealText } from '../../test/vaultFixture';
import { fromByteArray } from '../../core/crypto';
import { deviceDir, OPENED_FILE_MIN_BYTES, readPeers, readVaultName, trailHolds, type OpenedFile, type SyncFolderReader } from './folder';
import { validateRecord, type SyncRecord } from './records';
import { makeRev } from './revisions';
import { openFile, openRecord, sealFile, sealRecord, type SealedFileType } from './sealing';
import { contentHash, deriveSyncKeys, opaqueName, wipeSyncKeys, type SyncKeys } from './syncKeys';

const DEK = new Uint8Array(32).map((_, i) => i + 1);
const SYNC = 'c'.repeat(32);
const DEVICE = 'd'.repeat(32);
const OTHER_DEVICE = 'e'.repeat(32);
const ID = '0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9';

let keys: SyncKeys;
beforeAll(async () => {
  keys = await deriveSyncKeys(DEK);
});

const record = (rev: number, change: Partial<SyncRecord> = {}): SyncRecord =>
  validateRecord({
    v: 1,
    kind: 'notes',
    itemId: ID,
    rev: makeRev(1_760_000_000_000 + rev, 0, OTHER_DEVICE),
    deleted: false,
    conflictOf: null,
    hash: `h${rev}`,
    row: { title: `t${rev}`, encrypted_body: 'x', created_at: 't', updated_at: 't' },
    blobs: {},
    ...change,
  });

// A folder in memory: paths to bytes, listed as the host lists them; `raw` hands files over as
// bytes as the desktop host does, otherwise as base64 only.
class MemoryFolder implements SyncFolderReader {
  readonly files = new Map<string, Uint8Array>();
  readonly reads: string[] = [];
  failReads = false;
  /** The name of a file whose read fails. */
  failOn: string | null = null;
  readBytes?: (path: string) => Promise<Uint8Array | null>;

  digest?: (path: string) => Promise<string | null>;

  constructor(raw = false) {
    if (!raw) return;
    this.readBytes = async (path) => this.take(path);
    this.digest = async (path) => {
      const bytes = this.files.get(path);
      return bytes === undefined ? null : createHash('sha256').update(bytes).digest('hex');
    };
  }

  private take(path: string): Uint8Array | null {
    const name = path.split('/').at(-1) as string;
    if (this.failReads || name === this.failOn) throw new Error('failed');
    this.reads.push(name);
    return this.files.get(path) ?? null;
  }
  // A reader of bytes lists sizes too, as the desktop host does.
  async list(path: string) {
    const names = new Map<string, boolean>();
    for (const file of this.files.keys()) {
      if (!file.startsWith(`${path}/`)) continue;
      const [name, ...rest] = file.slice(path.length + 1).split('/');
      names.set(name as string, rest.length > 0 || names.get(name as string) === true);
    }
    return [...names].map(([name, isDirectory]) => {
      const bytes = this.files.get(`${path}/${name}`);
      return this.readBytes && bytes ? { name, isDirectory, size: bytes.length } : { name, isDirectory };
    });
  }
  async read(path: string) {
    const bytes = this.take(path);
    return bytes === null ? null : fromByteArray(bytes);
  }
  async put(type: SealedFileType, number: number, value: unknown, device = OTHER_DEVICE) {
    const name = type === 'device' ? 'device.bd' : `${type === 'journal' ? 'j' : 's'}-${String(number).padStart(10, '0')}.bd`;
    this.files.set(`${deviceDir(SYNC, device)}/${name}`, await sealFile(keys, type, SYNC, device, number, value));
  }
}

describe('sealed files', () => {
  it('open only where they were sealed: same type, sync id, device and number', async () => {
    const sealed = await sealFile(keys, 'journal', SYNC, DEVICE, 3, [1, 'ü']);
    await expect(openFile(keys, 'journal', SYNC, DEVICE, 3, sealed)).resolves.toEqual([1, 'ü']);
    const changed = sealed.slice();
    changed[20] = (changed[20] as number) ^ 1;
    for (const [type, syncId, device, number, bytes] of [
      ['journal', SYNC, OTHER_DEVICE, 3, sealed],
      ['journal', SYNC, DEVICE, 4, sealed],
      ['snapshot', SYNC, DEVICE, 3, sealed],
      ['journal', 'f'.repeat(32), DEVICE, 3, sealed],
      ['journal', SYNC, DEVICE, 3, changed],
      ['journal', SYNC, DEVICE, 3, new Uint8Array(0)],
    ] as const) {
      await expect(openFile(keys, type, syncId, device, number, bytes)).rejects.toThrow('File could not be opened');
    }
  });

  it('agree with the phone: the same keys, additional data, names and content hashes', async () => {
    const phoneKeys = phone.syncKeys(Buffer.from(DEK));
    const value = [{ a: 1 }];
    const fromPhone = phone.sealSyncFile(phoneKeys, 'snapshot', SYNC, DEVICE, 7, value, new SeededRandom(1));
    await expect(openFile(keys, 'snapshot', SYNC, DEVICE, 7, new Uint8Array(fromPhone))).resolves.toEqual(value);
    expect(phone.openSyncFile(phoneKeys, 'device', SYNC, DEVICE, 0, Buffer.from(await sealFile(keys, 'device', SYNC, DEVICE, 0, { vaultName: 'x' })))).toEqual({ vaultName: 'x' });

    const name = await opaqueName(keys, 'ab'.repeat(32));
    expect(name).toMatch(/^[A-Za-z0-9_-]{27}$/);
    expect(name).toBe(phone.opaqueName(phoneKeys, 'ab'.repeat(32)));

    // A record-form column hashes its decrypted JSON text as it is, spacing and key order included.
    const text = '{"b": 1,"a":[2]}';
    const row = { id: ID, vault_id: 'v', label: 'Bank', category: 'x', encrypted_data: sealText(DEK, text), dedupe_key: 'k', created_at: 't', updated_at: 't' };
    expect(await contentHash(keys, DEK, 'credentials', row, {})).toBe(phone.contentHash(phoneKeys, 'credentials', row, { encrypted_data: text }, {}));
  });

  it('hash content, not nonces or derived columns, but do hash the blob a file column points at', async () => {
    const row = (body: string, extra = {}) => ({ id: ID, vault_id: 'v', label: 'Scan', category: 'id', file_name: 'a', file_type: 't', file_size: 1, notes_encrypted: sealText(DEK, body), created_at: 'a', updated_at: 'b', ...extra });
    const blob = { encrypted_file_path: 'ab'.repeat(32) };
    const one = await contentHash(keys, DEK, 'documents', row('n'), blob);
    expect(await contentHash(keys, DEK, 'documents', row('n', { updated_at: 'c', encrypted_file_path: 'other' }), blob)).toBe(one);
    expect(one).toHaveLength(44);
    expect(await contentHash(keys, DEK, 'documents', row('n'), { encrypted_file_path: 'cd'.repeat(32) })).not.toBe(one);
    expect(await contentHash(keys, DEK, 'documents', row('m'), blob)).not.toBe(one);
    await expect(contentHash(keys, DEK, 'documents', row('n', { notes_encrypted: 'AAAA' }), blob)).rejects.toThrow('Decryption failed');
  });

  it('seal a single record bound to its kind and item', async () => {
    const sealed = await sealRecord(keys, 'notes', ID, record(1));
    await expect(openRecord(keys, 'notes', ID, sealed)).resolves.toEqual(record(1));
    await expect(openRecord(keys, 'notes', 'x', sealed)).rejects.toThrow('Record could not be opened');
    const invalid = await sealRecord(keys, 'notes', ID, { ...record(1), rev: 'x' });
    await expect(openRecord(keys, 'notes', ID, invalid)).rejects.toThrow('Bad revision');
  });

  it('are wiped with their keys', async () => {
    const derived = await deriveSyncKeys(DEK);
    expect(derived.record).not.toEqual(derived.hash);
    wipeSyncKeys(derived);
    for (const key of Object.values(derived)) expect(key.every((byte: number) => byte === 0)).toBe(true);
  });
});

describe.each([
  ['as base64', false],
  ['as bytes', true],
])('reading a device, files handed over %s', (_how, raw) => {
  it('takes the newest snapshot and the journals after it, or falls back past one that does not open', async () => {
    const folder = new MemoryFolder(raw);
    await folder.put('snapshot', 4, [record(4)]);
    for (const n of [3, 4, 5]) await folder.put('journal', n, [record(n)]);
    folder.files.set(`${deviceDir(SYNC, OTHER_DEVICE)}/j-12.bd`, new Uint8Array(40));
    folder.files.set(`${deviceDir(SYNC, OTHER_DEVICE)}/j-0000000009.BD`, new Uint8Array(40));
    let read = await readPeers(folder, keys, SYNC, DEVICE);
    expect(folder.reads.sort()).toEqual(['j-0000000005.bd', 's-0000000004.bd']);
    expect(read).toEqual({ peers: [{ peerId: OTHER_DEVICE, records: [record(5)] }], waiting: 0 });

    folder.files.set(`${deviceDir(SYNC, OTHER_DEVICE)}/s-0000000004.bd`, new Uint8Array(60));
    folder.reads.length = 0;
    read = await readPeers(folder, keys, SYNC, DEVICE);
    expect(folder.reads.sort()).toEqual(['j-0000000003.bd', 'j-0000000004.bd', 'j-0000000005.bd', 's-0000000004.bd']);
    expect(read.waiting).toBe(1);
    expect(read.peers[0]?.records).toEqual([record(5)]);
  });

  it('counts files that cannot be read yet, drops invalid records and keeps the greatest revision', async () => {
    const folder = new MemoryFolder(raw);
    await folder.put('journal', 1, [record(2), { v: 2 }, record(1), record(2, { hash: 'later, same revision' })]);
    await folder.put('journal', 2, { not: 'a list' });
    folder.files.set(`${deviceDir(SYNC, OTHER_DEVICE)}/j-0000000003.bd`, new Uint8Array(0));
    // A journal of this device copied into the other's folder does not open there.
    await folder.put('journal', 4, [record(3)], DEVICE);
    folder.files.set(`${deviceDir(SYNC, OTHER_DEVICE)}/j-0000000004.bd`, folder.files.get(`${deviceDir(SYNC, DEVICE)}/j-0000000004.bd`) as Uint8Array);
    folder.files.set(`Bryndlemar Sync/${SYNC}/devices/${'D'.repeat(32)}/j-0000000001.bd`, new Uint8Array(40));
    const read = await readPeers(folder, keys, SYNC, DEVICE);
    expect(read).toEqual({ peers: [{ peerId: OTHER_DEVICE, records: [record(2)] }], waiting: 2 });
    expect(await readPeers(folder, keys, 'f'.repeat(32), DEVICE)).toEqual({ peers: [], waiting: 0 });
    folder.failReads = true;
    await expect(readPeers(folder, keys, SYNC, DEVICE)).rejects.toThrow('failed');
  });

  it('counts files listed with no bytes as waiting, and reads none of them where the listing tells sizes', async () => {
    const folder = new MemoryFolder(raw);
    const dir = deviceDir(SYNC, OTHER_DEVICE);
    await folder.put('snapshot', 2, [record(2)]);
    await folder.put('journal', 3, [record(3)]);
    folder.files.set(`${dir}/s-0000000005.bd`, new Uint8Array(0));
    const empties = Array.from({ length: 500 }, (_, i) => `j-${String(i + 4).padStart(10, '0')}.bd`);
    for (const name of empties) folder.files.set(`${dir}/${name}`, new Uint8Array(0));
    expect(await readPeers(folder, keys, SYNC, DEVICE)).toEqual({ peers: [{ peerId: OTHER_DEVICE, records: [record(3)] }], waiting: 501 });
    const read = ['j-0000000003.bd', 's-0000000002.bd'];
    expect(folder.reads.sort()).toEqual(raw ? read : [...read, ...empties, 's-0000000005.bd'].sort());
  });

  it('fails the whole read when any journal cannot be read, the first or one read ahead', async () => {
    const folder = new MemoryFolder(raw);
    for (const n of [1, 2, 3]) await folder.put('journal', n, [record(n)]);
    for (const name of ['j-0000000001.bd', 'j-0000000002.bd', 'j-0000000003.bd']) {
      folder.failOn = name;
      await expect(readPeers(folder, keys, SYNC, DEVICE)).rejects.toThrow('failed');
    }
    folder.failOn = null;
    expect((await readPeers(folder, keys, SYNC, DEVICE)).peers[0]?.records).toEqual([record(3)]);
  });
});

describe('reading a device again', () => {
  const many = (count: number) => Array.from({ length: count }, (_, i) => record(i + 1, { itemId: `0f1e2d3c-4b5a-4978-8695-${String(i).padStart(12, '0')}` }));

  it('takes a large file from what was opened before while its digest is the same', async () => {
    const folder = new MemoryFolder(true);
    await folder.put('journal', 1, many(600));
    await folder.put('journal', 2, [record(900)]);
    const large = `${deviceDir(SYNC, OTHER_DEVICE)}/j-0000000001.bd`;
    expect(folder.files.get(large)?.length).toBeGreaterThan(OPENED_FILE_MIN_BYTES);
    let last = new Map<string, OpenedFile>();
    const again = async () => {
      const before = last;
      last = new Map();
      folder.reads.length = 0;
      return readPeers(folder, keys, SYNC, DEVICE, { opened: { get: (path) => before.get(path), set: (path, file) => void last.set(path, file) } });
    };

    const first = await again();
    expect(folder.reads.sort()).toEqual(['j-0000000001.bd', 'j-0000000002.bd']);
    expect([...last.keys()]).toEqual([large]);
    expect(await again()).toEqual(first);
    expect(folder.reads).toEqual(['j-0000000002.bd']);
    expect([...last.keys()]).toEqual([large]);

    // Written again with a record fewer, then one byte changed: other bytes, read again each time.
    await folder.put('journal', 1, many(599));
    const changed = await again();
    expect(folder.reads.sort()).toEqual(['j-0000000001.bd', 'j-0000000002.bd']);
    expect(changed.peers[0]?.records).toHaveLength(600);
    expect(changed.peers[0]?.records).not.toContainEqual(many(600)[599]);
    folder.files.set(large, new Uint8Array(folder.files.get(large) as Uint8Array).map((byte, i) => (i === 40 ? byte ^ 1 : byte)));
    expect((await again()).waiting).toBe(1);
    expect(folder.reads.sort()).toEqual(['j-0000000001.bd', 'j-0000000002.bd']);
    expect(last.size).toBe(0);
  });

  it('reads every file each time from a reader that gives no digests', async () => {
    const folder = new MemoryFolder(false);
    await folder.put('journal', 1, many(600));
    const opened = new Map<string, OpenedFile>();
    const files = { get: (path: string) => opened.get(path), set: (path: string, file: OpenedFile) => void opened.set(path, file) };
    for (let round = 0; round < 2; round++) {
      folder.reads.length = 0;
      expect((await readPeers(folder, keys, SYNC, DEVICE, { opened: files })).peers[0]?.records).toHaveLength(600);
      expect(folder.reads).toEqual(['j-0000000001.bd']);
    }
    expect(opened.size).toBe(0);
  });
});

describe('the trail of a read', () => {
  const dir = deviceDir(SYNC, OTHER_DEVICE);
  // A newer snapshot that does not open, the one below it, and journals on both sides of it.
  async function written(): Promise<MemoryFolder> {
    const folder = new MemoryFolder(true);
    await folder.put('snapshot', 4, [record(4)]);
    for (const n of [3, 4, 5]) await folder.put('journal', n, [record(n)]);
    folder.files.set(`${dir}/s-0000000006.bd`, new Uint8Array(60));
    folder.files.set(`${dir}/j-0000000008.bd`, new Uint8Array(0));
    return folder;
  }

  const changes: [string, (folder: MemoryFolder) => Promise<void>][] = [
    ['a journal sealed again, the same size', (folder) => folder.put('journal', 5, [record(5)])],
    ['a journal added', (folder) => folder.put('journal', 7, [record(7)])],
    ['a journal below the snapshot removed', async (folder) => void folder.files.delete(`${dir}/j-0000000003.bd`)],
    ['the snapshot that did not open arrived whole', (folder) => folder.put('snapshot', 6, [record(6)])],
    ['the snapshot that opened gone empty', async (folder) => void folder.files.set(`${dir}/s-0000000004.bd`, new Uint8Array(0))],
    ['another device', (folder) => folder.put('journal', 1, [record(8)], 'f'.repeat(32))],
    ['a journal listed empty arrived', (folder) => folder.put('journal', 8, [record(8)])],
    ['a journal emptied', async (folder) => void folder.files.set(`${dir}/j-0000000005.bd`, new Uint8Array(0))],
  ];

  it('holds while the folder is as it was, each file by its bytes', async () => {
    const folder = await written();
    const read = await readPeers(folder, keys, SYNC, DEVICE, { trail: true });
    expect(read.waiting).toBe(2);
    expect(await trailHolds(folder, SYNC, DEVICE, read.trail as NonNullable<typeof read.trail>)).toBe(true);
    expect(folder.reads).not.toContain('j-0000000008.bd');
    for (const [what, change] of changes) {
      const changed = await written();
      await change(changed);
      expect({ what, holds: await trailHolds(changed, SYNC, DEVICE, read.trail as NonNullable<typeof read.trail>) }).toEqual({ what, holds: false });
    }
  });

  it.each(changes)('hands the bytes it read to the read that follows: %s', async (_what, change) => {
    const folder = await written();
    const { trail } = await readPeers(folder, keys, SYNC, DEVICE, { trail: true });
    await change(folder);
    const fresh = await readPeers(folder, keys, SYNC, DEVICE);
    folder.reads.length = 0;
    const prefetched = new Map<string, Uint8Array | null>();
    expect(await trailHolds(folder, SYNC, DEVICE, trail as NonNullable<typeof trail>, { prefetched })).toBe(false);
    expect(await readPeers(folder, keys, SYNC, DEVICE, { prefetched })).toEqual(fresh);
    expect(folder.reads.length).toBe(new Set(folder.reads).size);
  });
});

describe('reading a device', () => {
  it('names the vault after the first device that recorded a name', async () => {
    const folder = new MemoryFolder();
    await folder.put('device', 0, { vaultName: '   ' }, DEVICE);
    await folder.put('device', 0, { vaultName: `  ${'ü'.repeat(120)} ` }, OTHER_DEVICE);
    expect(await readVaultName(folder, keys, SYNC, ['f'.repeat(32), DEVICE, OTHER_DEVICE])).toBe('ü'.repeat(100));
    expect(await readVaultName(folder, keys, SYNC, [DEVICE])).toBeNull();
  });
});
