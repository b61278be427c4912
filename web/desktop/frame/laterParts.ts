// Everything the first screen leaves for later, in one piece of script (see laterScreens).
export { VaultBrowser } from '../browser/VaultBrowser';
export { ImportSheet } from '../import/ImportSheet';
export { SettingsSheet } from '../settings/SettingsSheet';
export { ReceiveSheet } from '../../sync/receive/ReceiveSheet';
export { openDesktopVaultFromFolder } from '../../sync/folder';
export { importPhoneBackup } from '../../core/backup';
export { openSavedWebsite } from '../websites/savedSites';
