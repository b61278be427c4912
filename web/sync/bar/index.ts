// The sync bar and the stale banner of the vault browser.
export { agoText } from './agoText';
export { StaleBanner, type StaleBannerProps } from './StaleBanner';
export { SyncBar, type SyncBarProps } from './SyncBar';
export type { PhoneSyncResult } from './useFolderSync';
