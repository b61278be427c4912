export {
  AUTO_LOCK_OPTIONS,
  AUTO_LOCK_STORAGE_KEY,
  DEFAULT_AUTO_LOCK_MS,
  getAutoLockLabel,
  getAutoLockTimeout,
  setAutoLockTimeout,
  subscribeAutoLockChange,
  type AutoLockOption,
} from './autoLockSetting';
export {
  freshPageAfterLock,
  getLockCause,
  LOCK_EVENT,
  onSystemLock,
  restoreLockCause,
  setLockCause,
  subscribeLockCause,
  type HostLockCause,
  type LockCause,
} from './lockCause';
export { holdDesktopAutoLock, isDesktopAutoLockHeld } from './autoLockHold';
export { lockLeftOpen } from './lockLeftOpen';
export { useDesktopAutoLock } from './useDesktopAutoLock';
export { useFreshPageOnLock } from './useFreshPageOnLock';
