// Phone backups: opening one, telling what it means for this computer, and importing it.
export { BackupError } from '../crypto/errors';
export { PICKED_BACKUP_URI } from '../host/fileBridge';
export {
  closeBackup,
  copyDetails,
  importPhoneBackup,
  isOlderThanCopy,
  needsShrinkConfirm,
  openPhoneBackup,
  runDesktopImport,
  SHRINK_CONFIRM_WORD,
  SHRINK_MIN_ITEMS,
  SHRINK_RATIO,
} from './desktopImport';
export type { ImportTarget, OpenedBackup } from './desktopImport';
export { DesktopImportClashError, DesktopImportOlderError } from './errors';
export { sweepBackupLeftovers, sweepStaleBackupCopies } from './sweeps';
