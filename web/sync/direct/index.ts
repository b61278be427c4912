// Direct sync with the phone over the local network: the protocol session and the desktop's side.
export * from './protocol';
export * from './session';
export * from './desktopLink';
export * from './desktop';
export * from './PhoneSyncSheet';
