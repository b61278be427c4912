// The one way the desktop copy is written: an import session that commits whole or is aborted.

import { getDatabase } from '../../core/database/handle';
import { runMigrations } from '../../core/database/migrations';
import type { ImportSession } from './deps';

/** Runs the write between begin and commit, with the schema brought up to date first; aborts on any failure. */
export async function inImportSession<T>(session: ImportSession, snapshotFor: string | null, write: () => Promise<T>): Promise<T> {
  await session.begin(snapshotFor);
  try {
    await runMigrations(await getDatabase());
    const result = await write();
    await session.commit();
    return result;
  } catch (error) {
    await session.abort().catch(() => {});
    throw error;
  }
}
