import { Buffer } from 'node:buffer';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import * as phone from '../../../tools/phone-sim/src/sync/crypto';
import { useFakeHost } from '../../test/fakeHost';
import { dataKeyOf, linkDesktopVault, phoneRun, phoneVault, scratchFolder } from '../../test/syncFolders';
import { setDEK, wipeDEK } from '../../core/dataKey/holder';
import { DesktopDatabase, desktopImportCommands } from '../../core/database/desktopDatabase';
import { getVault } from '../../core/repositories/vaults';
import {
  adoptEnvelopePassword,
  buildEnvelope,
  checkEnvelope,
  envelopesNewestFirst,
  findVaults,
  getSyncVault,
  parseEnvelope,
  verifyEnvelope,
  type SyncEnvelope,
} from './index';
import { hostFolderReader } from './hostFolder';

jest.mock('../../core/host/ipc', () => jest.requireActual('../../test/fakeHost').fakeIpc);

const host = useFakeHost();

const ENVELOPE: SyncEnvelope = {
  format: 'bryndlemar-sync-envelope',
  v: 1,
  syncId: 'c'.repeat(32),
  vaultId: '0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9',
  kdf: { alg: 'PBKDF2-SHA256', iterations: 600_000, salt: 'c2FsdA==' },
  wrappedDek: 'd3JhcHBlZA==',
  verificationToken: 'dG9rZW4=',
  counter: 3,
  mac: 'bWFj',
};
const db = new DesktopDatabase();

// An envelope signed with the phone's own MAC code under the given data key.
function resign(envelope: SyncEnvelope, dataKey: Uint8Array): SyncEnvelope {
  return { ...envelope, mac: phone.envelopeMac(phone.syncKeys(Buffer.from(dataKey)), envelope) };
}

const text = (change: Record<string, unknown>) => JSON.stringify({ ...ENVELOPE, ...change });

describe('parseEnvelope', () => {
  it.each<[string, string, string]>([
    ['text that is not JSON', '{', 'invalid'],
    ['a list', '[]', 'invalid'],
    ['another format tag', text({ format: 'other' }), 'invalid'],
    ['version 2, before its fields are looked at', text({ v: 2, syncId: '' }), 'needs_update'],
    ['no key derivation', text({ kdf: undefined }), 'needs_update'],
    ['another key derivation', text({ kdf: { ...ENVELOPE.kdf, alg: 'scrypt' } }), 'needs_update'],
    ['one iteration fewer', text({ kdf: { ...ENVELOPE.kdf, iterations: 599_999 } }), 'needs_update'],
    ['a 65-character sync id', text({ syncId: 'c'.repeat(65) }), 'invalid'],
    ['an empty vault id', text({ vaultId: '' }), 'invalid'],
    ['a 513-character wrapped key', text({ wrappedDek: 'w'.repeat(513) }), 'invalid'],
    ['a counter of 1.5', text({ counter: 1.5 }), 'invalid'],
    ['a counter of -1', text({ counter: -1 }), 'invalid'],
    ['a counter as text', text({ counter: '3' }), 'invalid'],
    ['no MAC', text({ mac: undefined }), 'invalid'],
  ])('refuses %s', (_what, value, code) => {
    const message = code === 'invalid' ? 'Not a Bryndlemar sync folder' : 'This folder needs a newer Bryndlemar';
    expect(() => parseEnvelope(value)).toThrow(expect.objectContaining({ name: 'EnvelopeError', code, message }));
  });

  it('returns the envelope as it is, other keys included', () => {
    expect(parseEnvelope(text({ extra: 1, wrappedDek: 'w'.repeat(512), syncId: 'c'.repeat(64) }))).toMatchObject({ extra: 1, counter: 3 });
  });

  it('sorts higher counters first, then the greater wrapped key, keeping ties in order', () => {
    const a = { deviceId: 'a', envelope: { ...ENVELOPE, counter: 3 } };
    const b = { deviceId: 'b', envelope: { ...ENVELOPE, counter: 5, wrappedDek: 'A' } };
    const c = { deviceId: 'c', envelope: { ...ENVELOPE, counter: 5, wrappedDek: 'B' } };
    const d = { deviceId: 'd', envelope: { ...ENVELOPE, counter: 3 } };
    expect(envelopesNewestFirst([a, b, c, d]).map((e) => e.deviceId)).toEqual(['c', 'b', 'a', 'd']);
  });
});

describe('envelopes of a linked vault', () => {
  let folder: ReturnType<typeof scratchFolder>;
  beforeEach(() => {
    folder = scratchFolder();
  });
  afterEach(() => {
    wipeDEK();
    folder.cleanup();
  });

  async function linked() {
    phoneRun(folder);
    const vault = phoneVault(folder);
    const { token } = await linkDesktopVault(host, folder, vault);
    setDEK(dataKeyOf(vault));
    const [found] = await findVaults(hostFolderReader(token));
    return { vault, token, envelope: found?.envelopes[0]?.envelope as SyncEnvelope };
  }

  it("is the phone's envelope, built the same way here, and checks as the same", async () => {
    const { vault, envelope } = await linked();
    expect(await buildEnvelope(vault.vaultId)).toEqual(envelope);
    expect(await verifyEnvelope(envelope)).toBe(true);
    await expect(checkEnvelope(vault.vaultId, envelope)).resolves.toEqual({ status: 'same' });
  });

  it('checks the vault and sync id before the MAC, then the MAC, then the counters', async () => {
    const { vault, envelope } = await linked();
    const forged = { ...envelope, mac: 'AAAA' };
    await expect(checkEnvelope(vault.vaultId, { ...forged, vaultId: ENVELOPE.vaultId })).rejects.toMatchObject({ code: 'wrong_folder', message: 'This folder belongs to a different vault' });
    await expect(checkEnvelope(vault.vaultId, { ...forged, syncId: ENVELOPE.syncId })).rejects.toMatchObject({ code: 'wrong_folder' });
    await expect(checkEnvelope(vault.vaultId, forged)).rejects.toMatchObject({ code: 'tampered', message: 'Something other than Bryndlemar changed this folder' });
    const otherKey = await buildEnvelope(vault.vaultId, new Uint8Array(32).fill(7));
    await expect(checkEnvelope(vault.vaultId, otherKey)).rejects.toMatchObject({ code: 'tampered' });

    const newer = (change: Partial<SyncEnvelope>) => resign({ ...envelope, ...change }, dataKeyOf(vault));
    const greater = `${envelope.wrappedDek}~`;
    const smaller = envelope.wrappedDek.slice(0, -1);
    await expect(checkEnvelope(vault.vaultId, newer({ counter: 1 }))).resolves.toEqual({ status: 'password_changed', counter: 1 });
    await expect(checkEnvelope(vault.vaultId, newer({ wrappedDek: greater }))).resolves.toEqual({ status: 'password_changed', counter: 0 });
    await expect(checkEnvelope(vault.vaultId, newer({ wrappedDek: smaller }))).resolves.toEqual({ status: 'ours_newer' });
    await desktopImportCommands.begin(vault.vaultId);
    await db.runAsync('UPDATE sync_vaults SET envelope_counter = 2');
    await expect(checkEnvelope(vault.vaultId, newer({ counter: 1 }))).resolves.toEqual({ status: 'ours_newer' });
    await desktopImportCommands.abort();
  });

  it('adopts a master password changed on the phone, and only with that password', async () => {
    const { vault, token } = await linked();
    phoneRun(folder, { password: 'new password' });
    const [found] = await findVaults(hostFolderReader(token));
    const envelope = found?.envelopes[0]?.envelope as SyncEnvelope;
    expect(envelope.counter).toBe(1);
    await expect(checkEnvelope(vault.vaultId, envelope)).resolves.toEqual({ status: 'password_changed', counter: 1 });

    await desktopImportCommands.begin(vault.vaultId);
    await expect(adoptEnvelopePassword(vault.vaultId, envelope, 'correct horse battery staple')).rejects.toMatchObject({ code: 'wrong_password', message: 'That password did not open this vault' });
    expect((await getVault(vault.vaultId)).salt).toBe(vault.salt);
    const key = await adoptEnvelopePassword(vault.vaultId, envelope, 'new password');
    expect(key).toHaveLength(32);
    expect(await getVault(vault.vaultId)).toMatchObject({ salt: envelope.kdf.salt, wrappedDek: envelope.wrappedDek, verificationToken: envelope.verificationToken });
    expect((await getSyncVault(vault.vaultId))?.envelopeCounter).toBe(1);
    await expect(adoptEnvelopePassword(vault.vaultId, envelope, 'new password')).rejects.toMatchObject({ code: 'invalid', message: 'Nothing to change' });
    await desktopImportCommands.commit();
  });

  it('refuses a password that opens another vault', async () => {
    const { vault } = await linked();
    const otherFolder = scratchFolder();
    try {
      phoneRun(otherFolder, { seed: 12 });
      const stranger = phoneVault(otherFolder);
      // The other vault's key material, presented as a newer envelope of this vault.
      const own = await buildEnvelope(vault.vaultId);
      const signed = resign({ ...own, counter: 1, kdf: { ...own.kdf, salt: stranger.salt }, wrappedDek: stranger.wrappedDek }, dataKeyOf(vault));
      await desktopImportCommands.begin(vault.vaultId);
      await expect(adoptEnvelopePassword(vault.vaultId, signed, stranger.masterPassword)).rejects.toMatchObject({ code: 'different_vault' });
      await desktopImportCommands.abort();
    } finally {
      otherFolder.cleanup();
    }
  });
});

describe('findVaults', () => {
  it('finds every synced vault of a folder by its envelopes and marks those that need a newer program', async () => {
    const folder = scratchFolder();
    try {
      const first = phoneRun(folder, { faults: ['mac'] });
      const second = phoneRun({ dir: folder.dir, state: `${folder.state}.2` }, { seed: 12, faults: ['envelope-v2'] });
      phoneRun({ dir: folder.dir, state: `${folder.state}.2` }, { seed: 12, device: 1 });
      const sync = join(folder.dir, 'Bryndlemar Sync');
      mkdirSync(join(sync, 'not-a-sync-id', 'devices', 'd'.repeat(32)), { recursive: true });
      writeFileSync(join(sync, 'not-a-sync-id', 'devices', 'd'.repeat(32), 'vault.bd'), JSON.stringify(ENVELOPE));
      mkdirSync(join(sync, 'e'.repeat(32), 'devices', 'd'.repeat(32)), { recursive: true });
      writeFileSync(join(sync, 'e'.repeat(32), 'devices', 'd'.repeat(32), 'vault.bd'), text({ syncId: '' }));
      writeFileSync(join(sync, 'f'.repeat(32)), 'a file where a folder belongs');
      const { token } = host.rememberFolder(folder.dir);

      const found = await findVaults(hostFolderReader(token));
      const bySync = new Map(found.map((vault) => [vault.syncId, vault]));
      expect(found).toHaveLength(2);
      expect(bySync.get(first.syncId)).toMatchObject({ needsUpdate: false, envelopes: [{ deviceId: first.deviceId }] });
      expect(bySync.get(second.syncId)?.needsUpdate).toBe(true);
      expect(bySync.get(second.syncId)?.envelopes.map((e) => e.deviceId)).toEqual([phoneRun({ dir: folder.dir, state: `${folder.state}.2` }, { device: 1 }).deviceId]);
      host.failNext('sync_folder_read', 'failed');
      await expect(findVaults(hostFolderReader(token))).rejects.toMatchObject({ name: 'SyncFolderError', code: 'failed' });
    } finally {
      folder.cleanup();
    }
  });
});
