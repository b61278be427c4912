// Start-up clean-ups of backup leftovers. The phone keeps a staging folder and cached copies of
// backup files; on the desktop both would live in the page's in-memory file store, which every
// page load starts empty, so these find nothing. Neither ever fails.

import { cacheSubdirectoryUri, deleteDirectoryAsync, deleteAsync, listCacheFiles } from '../files/fileLayer';

export const BACKUP_STAGING_DIR = 'backup-staging';
const STALE_COPY_MS = 60 * 60 * 1000;

export async function sweepBackupLeftovers(): Promise<void> {
  try {
    await deleteDirectoryAsync(cacheSubdirectoryUri(BACKUP_STAGING_DIR));
  } catch {
    // Nothing is lost by leaving a leftover for the next start.
  }
}

/** Deletes cached backup copies last changed at least an hour ago; gives how many it deleted. */
export async function sweepStaleBackupCopies(now: number = Date.now()): Promise<number> {
  try {
    let deleted = 0;
    for (const file of await listCacheFiles()) {
      if (!file.name.toLowerCase().endsWith('.bryndlemar') || now - file.modifiedMs < STALE_COPY_MS) continue;
      await deleteAsync(file.uri);
      deleted += 1;
    }
    return deleted;
  } catch {
    return 0;
  }
}
