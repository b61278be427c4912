// What the restore tests share: the Family vault, restored from a version-4 backup made at
// FAMILY_AT, the times of backups made before and after it, and the texts the import sheet shows.
import { copyFileSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';

import { freshHome } from './harness.mjs';

export const FAMILY_AT = '2025-03-01T10:00:00.000Z';
export const EARLIER = '2025-02-01T09:30:00.000Z';
export const LATER = '2025-03-02T10:00:00.000Z';
export const LATEST = '2025-04-01T08:15:00.000Z';

export const TEXT = {
  wrong_passphrase: "That passphrase didn't open this backup. It's the backup passphrase, not your master password.",
  invalid_format: "This file is damaged or isn't a Bryndlemar backup.",
  corrupt: "This file is damaged or isn't a Bryndlemar backup.",
  unsupported_version: 'This backup needs a newer Bryndlemar. Update the desktop app first.',
  clash: "This backup holds items that are already in another vault on this computer, so it wasn't imported. Your desktop copy didn't change.",
  upToDate: 'Already up to date. Nothing changed.',
};

/** The backup Family is restored from: version 4, seed 7, made at FAMILY_AT. */
export const FAMILY_BACKUP = { version: 4, seed: 7, createdAt: FAMILY_AT };

/** The user's Downloads folder in the home, made if need be. */
export function downloads(home) {
  const dir = join(home.home, 'Downloads');
  mkdirSync(dir, { recursive: true });
  return dir;
}

/** A fresh home whose desktop copy is the given one (a vault.sqlite with Family restored). */
export function homeWithCopy(t, store) {
  const home = freshHome(t);
  mkdirSync(home.dataDir, { recursive: true, mode: 0o700 });
  copyFileSync(store, join(home.dataDir, 'vault.sqlite'));
  return home;
}
