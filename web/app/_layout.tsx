// Installs the host's event delivery before anything subscribes.
import '../core/host/ipc';

import type { ErrorBoundaryProps } from 'expo-router';

import { VaultProvider } from '../core/vault';
import { DesktopRootNav } from '../desktop/DesktopRootNav';
import { ErrorFallback } from '../desktop/frame/ErrorFallback';
import { earlyAppearance } from '../desktop/settings/appearance';
import { runStartupSweeps } from '../desktop/frame/startupSweeps';
import { installFocusVisibleRule } from '../desktop/theme/focusVisible';
import { ThemeProvider } from '../desktop/theme/ThemeProvider';

// Once per page load, before the first render; nothing waits for them.
runStartupSweeps();
installFocusVisibleRule();

export default function RootLayout() {
  return (
    <ThemeProvider initialPreference={earlyAppearance() ?? undefined}>
      <VaultProvider>
        <DesktopRootNav />
      </VaultProvider>
    </ThemeProvider>
  );
}

export function ErrorBoundary(props: ErrorBoundaryProps) {
  return <ErrorFallback {...props} />;
}
