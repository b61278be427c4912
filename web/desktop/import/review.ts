// What the import sheet's review shows and whether it lets the import go ahead, from the opened
// backup, the chosen target and, for a vault the user chose, that vault's copy details.
import { isOlderThanCopy, needsShrinkConfirm, SHRINK_CONFIRM_WORD, type ImportTarget, type OpenedBackup } from '../../core/backup';
import { DESKTOP_COPY } from '../copy';

export type ReadyCheck = Extract<OpenedBackup['check'], { status: 'ready' }>;

export interface CopyFacts {
  desktopItems: number;
  desktopBackupCreatedAt: string | null;
}

export interface ReviewInput {
  check: ReadyCheck;
  backupItems: number;
  createdAt: string;
  vaultName: string;
  target: ImportTarget | null;
  /** Copy details of a vault the user chose to replace, once they have arrived. */
  details: CopyFacts | null;
  /** The confirmation word as typed. */
  word: string;
}

export interface Review {
  replacing: boolean;
  desktopItems: number | null;
  copyDate: string | null;
  older: boolean;
  shrink: boolean;
  /** How many items fewer than the copy, when that needs no confirmation; else 0. */
  fewer: number;
  allowed: boolean;
  countLine: string;
}

export function reviewOf({ check, backupItems, createdAt, vaultName, target, details, word }: ReviewInput): Review {
  const replacing = target?.kind === 'replace';
  const desktopItems = check.desktopItems ?? (replacing ? (details?.desktopItems ?? null) : null);
  const copyDate = replacing ? (check.desktopBackupCreatedAt ?? details?.desktopBackupCreatedAt ?? null) : null;
  const older = replacing && isOlderThanCopy(createdAt, copyDate);
  const shrink = !older && needsShrinkConfirm(backupItems, desktopItems);
  const fewer = !older && !shrink && desktopItems !== null && backupItems < desktopItems ? desktopItems - backupItems : 0;
  const allowed =
    target !== null && (!replacing || desktopItems !== null) && !older && (!shrink || word.trim() === SHRINK_CONFIRM_WORD);

  const copy = DESKTOP_COPY.importSheet;
  let countLine: string;
  if (target === null) countLine = copy.backupHas(backupItems);
  else if (target.kind === 'add') countLine = copy.countsNew(backupItems, vaultName);
  else if (desktopItems === null) countLine = copy.backupHas(backupItems);
  else countLine = copy.counts(backupItems, desktopItems);

  return { replacing, desktopItems, copyDate, older, shrink, fewer, allowed, countLine };
}
