export * from './fileLayer';
export * from './vaultFiles';
