export type DesktopScreenKind = 'loading' | 'setup' | 'unlock' | 'browser';

/** The screen for the vault context, first match wins. */
export function chooseScreen({ isLoading, noVault, isLocked }: { isLoading: boolean; noVault: boolean; isLocked: boolean }): DesktopScreenKind {
  if (isLoading) return 'loading';
  if (noVault) return 'setup';
  if (isLocked) return 'unlock';
  return 'browser';
}

/** What a tree shows in place of its screens once one has failed to render. */
export const ERROR_SCREEN = 'error';

export type ShownScreen = DesktopScreenKind | typeof ERROR_SCREEN;

// The shown screen's kind as a data attribute of its container, for what watches the window: the
// hand-over between the page's trees, and the start-up benchmark, which waits for the first real screen.
export const screenMark = (kind: ShownScreen) => ({ dataSet: { desktopScreen: kind } }) as const;
