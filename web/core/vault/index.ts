export { unlockVault } from './unlock';
export { useVault, VaultProvider, type VaultContextValue } from './VaultContext';
