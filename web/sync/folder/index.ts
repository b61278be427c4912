// Folder sync on the desktop: opening a vault from the phone's sync folder, runs that bring the
// desktop copy up to date one way, linking and unlinking a folder, and a changed master password.
export * from './deps';
export * from './open';
export * from './run';
export * from './link';
export { FolderWriteRefused, readOnlyFolder, type ReadOnlySyncFolder } from '../engine/hostFolder';
