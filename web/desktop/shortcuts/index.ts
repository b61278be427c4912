export * from './hostEvents';
export * from './keys';
export * from './ShortcutList';
export * from './useDesktopShortcuts';
