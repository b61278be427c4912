import { cacheFileUri, cacheSubdirectoryUri, getInfoAsync, listCacheFiles, writeAsStringAsync } from '../files/fileLayer';
import { sweepBackupLeftovers, sweepStaleBackupCopies } from './index';

jest.mock('../host/ipc', () => jest.requireActual('../../test/fakeHost').fakeIpc);

describe('the start-up sweeps', () => {
  it('find nothing on a fresh page and never fail', async () => {
    await expect(sweepBackupLeftovers()).resolves.toBeUndefined();
    await expect(sweepStaleBackupCopies()).resolves.toBe(0);
  });

  it('remove the staging folder and backup copies an hour old, nothing else', async () => {
    const start = Date.parse('2026-03-01T10:00:00.000Z');
    const clock = jest.spyOn(Date, 'now').mockReturnValue(start);
    try {
      await writeAsStringAsync(cacheFileUri('old.bryndlemar'), 'x');
      await writeAsStringAsync(cacheFileUri('notes.txt'), 'x');
      await writeAsStringAsync(`${cacheSubdirectoryUri('backup-staging')}part.tmp`, 'x');
      clock.mockReturnValue(start + 30 * 60_000);
      await writeAsStringAsync(cacheFileUri('new.BRYNDLEMAR'), 'x');
      await expect(sweepStaleBackupCopies(start + 60 * 60_000)).resolves.toBe(1);
      expect((await listCacheFiles()).map((file) => file.name)).toEqual(['notes.txt', 'new.BRYNDLEMAR']);
      await sweepBackupLeftovers();
      await expect(getInfoAsync(`${cacheSubdirectoryUri('backup-staging')}part.tmp`)).resolves.toEqual({ exists: false });
    } finally {
      clock.mockRestore();
    }
  });
});
