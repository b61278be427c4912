import { resolveVaultFilePath, rowValueAfterStaging, toStoredVaultFilePath, tryResolveVaultFilePath, vaultFilesDirectory } from './vaultFiles';

const DIR = 'file:///web/document/vault-files/';

describe('stored vault file references', () => {
  it.each(['vault-files/3f2a.enc', '3f2a.enc', `${DIR}3f2a.enc`, 'file:///var/mobile/x/Documents/vault-files/3f2a.enc'])(
    'resolves %j to the one vault-files URI',
    (reference) => {
      expect(resolveVaultFilePath(reference)).toBe(`${DIR}3f2a.enc`);
    },
  );

  it.each([
    ['a ".." segment', 'vault-files/../3f2a.enc'],
    ['a name not ending in .enc', 'vault-files/3f2a.txt'],
    ['a name starting with "_"', '_3f2a.enc'],
    ['the empty text', ''],
    ['a folder inside vault-files', 'vault-files/sub/3f2a.enc'],
    ['an encoded slash', 'a%2Fb.enc'],
  ])('refuses %s', (_what, reference) => {
    expect(() => resolveVaultFilePath(reference)).toThrow(expect.objectContaining({ name: 'VaultFilePathError' }));
    expect(tryResolveVaultFilePath(reference)).toBeNull();
  });

  it('shows the reference as JSON of its first 200 characters, or the type of a non-text', () => {
    expect(() => resolveVaultFilePath(`${'x'.repeat(300)}.txt`)).toThrow(`Not a vault file: "${'x'.repeat(200)}"`);
    expect(() => resolveVaultFilePath(42)).toThrow('Not a vault file: number');
    expect(tryResolveVaultFilePath(null)).toBeNull();
  });

  it('names staged files by the decoded last segment', () => {
    expect(JSON.stringify(rowValueAfterStaging('vault-files/a%2Db.enc'))).toBe('{"stagedFile":"a-b.enc"}');
    expect(rowValueAfterStaging('1b4e-thumb.enc').name).toBe('1b4e-thumb.enc');
    expect(toStoredVaultFilePath('1b4e-thumb.enc')).toBe(`${vaultFilesDirectory()}1b4e-thumb.enc`);
    expect(() => toStoredVaultFilePath('a/b.enc')).toThrow('Not a vault file: "a/b.enc"');
  });
});
