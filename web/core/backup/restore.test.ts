import { createHash } from 'node:crypto';

import { useFakeHost } from '../../test/fakeHost';
import { expectRestored, FAULTS, openStoredFile, pickBackup } from '../../test/phoneBackups';
import { seedVaults } from '../../test/seedVault';
import { makeVault } from '../../test/vaultFixture';
import { importPhoneBackup, openPhoneBackup, PICKED_BACKUP_URI, runDesktopImport } from './index';

jest.mock('../host/ipc', () => jest.requireActual('../../test/fakeHost').fakeIpc);
// Every opening derives a key with 600,000 PBKDF2 rounds.
jest.setTimeout(120_000);

const host = useFakeHost();
const OTHER_SALT = new Uint8Array(32).fill(3);

function liveDigest(): string | null {
  const bytes = host.liveCopyBytes;
  return bytes ? createHash('sha256').update(bytes).digest('hex') : null;
}

describe.each([1, 2, 3, 4])('a version %i backup', (version) => {
  it('restores every item, field and file the phone wrote, and is up-to-date when opened again', async () => {
    const backup = pickBackup(host, { version, seed: 11 });
    const { expected } = backup;
    const result = await importPhoneBackup(PICKED_BACKUP_URI, backup.passphrase);
    expect(result).toEqual({ vaultId: expected.vaultId, skippedItems: 0 });
    await expectRestored(result.vaultId, expected);
    for (const message of expected.messages) {
      const [row] = host.rows('SELECT thumbnail_encrypted_path AS thumb FROM messages WHERE id = ?', message.id);
      const thumb = row?.thumb as string | null;
      expect(thumb === null ? null : openStoredFile(expected.dek, thumb)).toEqual(message.thumbnail);
    }
    const [copy] = host.rows('SELECT backup_created_at, manifest_hash FROM desktop_copies WHERE vault_id = ?', result.vaultId);
    expect(copy?.manifest_hash).toMatch(/^[0-9a-f]{64}$/);
    expect(host.staged.size).toBe(0);

    const calls = host.calls.length;
    const again = await openPhoneBackup(PICKED_BACKUP_URI, backup.passphrase);
    expect(again.hash).toBe(copy?.manifest_hash);
    expect(again.createdAt).toBe(copy?.backup_created_at);
    expect(again.backupItems).toBe(expected.itemCount);
    expect(again.check).toEqual({ status: 'up-to-date', vault: { id: result.vaultId, name: expected.vaultName } });
    await expect(importPhoneBackup(PICKED_BACKUP_URI, backup.passphrase)).resolves.toEqual({ vaultId: result.vaultId, skippedItems: 0 });
    expect(host.calls.slice(calls).map((call) => call.cmd)).not.toContain('db_import_begin');
  });
});

it('refuses to open when the host holds no backup file', async () => {
  await expect(openPhoneBackup(PICKED_BACKUP_URI, 'x')).rejects.toMatchObject({
    name: 'BackupError',
    code: 'invalid_format',
    message: 'Invalid backup file format',
    cause: new Error('Choose the backup file first.'),
  });
});

it('passes on unchanged the host refusing to read a file that changed after it was picked', async () => {
  host.pickFile(new Uint8Array(100).fill(0x20));
  host.changePickedFile();
  await expect(openPhoneBackup(PICKED_BACKUP_URI, 'x')).rejects.toEqual({
    code: 'import',
    message: 'The backup file changed while Bryndlemar was reading it. Choose it again.',
  });
});

const variants = Object.entries(FAULTS).flatMap(([name, fault]) => fault.versions.map((version) => [name, version] as const));

describe('a damaged or unusual backup', () => {
  it.each(variants)('%s, version %i', async (fault, version) => {
    const other = makeVault({ name: 'Already here', salt: OTHER_SALT });
    await seedVaults([other]);
    const before = liveDigest();
    const backup = pickBackup(host, { version, seed: 5, fault });
    const expectation = backup.expectation;

    if (expectation.outcome === 'restored') {
      const result = await importPhoneBackup(PICKED_BACKUP_URI, backup.passphrase);
      expect(result.skippedItems).toBe(expectation.skippedIds.length);
      await expectRestored(result.vaultId, backup.expected, expectation.skippedIds);
      return;
    }
    const failure = { name: 'BackupError', code: expectation.code, message: expectation.message };
    if (expectation.stage === 'open') {
      await expect(openPhoneBackup(PICKED_BACKUP_URI, backup.passphrase)).rejects.toMatchObject(failure);
    } else {
      const opened = await openPhoneBackup(PICKED_BACKUP_URI, backup.passphrase);
      expect(opened.check.status).toBe('ready');
      await expect(runDesktopImport(opened, { kind: 'add' })).rejects.toMatchObject(failure);
    }
    expect(host.importOpen).toBe(false);
    expect(liveDigest()).toBe(before);
    expect(host.staged.size).toBe(0);
  });
});
