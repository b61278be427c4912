// The page's one shared database handle, opened on first use and kept for the page's life.

import { DatabaseError } from '../crypto/errors';
import { DesktopDatabase, openDesktopDatabase } from './desktopDatabase';

let handle: DesktopDatabase | null = null;
let opening: Promise<DesktopDatabase> | null = null;

function messageOf(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

/** The shared handle; concurrent first calls share one opening, and a failed opening is retried next time. */
export function getDatabase(): Promise<DesktopDatabase> {
  if (handle) return Promise.resolve(handle);
  if (opening) return opening;
  const attempt = openDesktopDatabase()
    .then(({ db }) => {
      handle = db;
      return db;
    })
    .catch((error: unknown) => {
      throw new DatabaseError(`Failed to open the desktop database: ${messageOf(error)}`, { cause: error });
    })
    .finally(() => {
      if (opening === attempt) opening = null;
    });
  opening = attempt;
  return attempt;
}

export async function closeDatabase(): Promise<void> {
  const open = handle;
  if (!open) return;
  handle = null;
  await open.closeAsync();
}
