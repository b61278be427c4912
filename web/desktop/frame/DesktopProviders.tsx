import type { ReactNode } from 'react';

import { VaultProvider } from '../../core/vault';
import { earlyAppearance } from '../settings/appearance';
import { ThemeProvider } from '../theme/ThemeProvider';

/** The root layout's providers, outermost first, around the navigator. */
export function DesktopProviders({ children }: { children: ReactNode }) {
  return (
    <ThemeProvider initialPreference={earlyAppearance() ?? undefined}>
      <VaultProvider>{children}</VaultProvider>
    </ThemeProvider>
  );
}
