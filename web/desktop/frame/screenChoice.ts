export type DesktopScreenKind = 'loading' | 'setup' | 'unlock' | 'browser';

/** The screen for the vault context, first match wins. */
export function chooseScreen({ isLoading, noVault, isLocked }: { isLoading: boolean; noVault: boolean; isLocked: boolean }): DesktopScreenKind {
  if (isLoading) return 'loading';
  if (noVault) return 'setup';
  if (isLocked) return 'unlock';
  return 'browser';
}
