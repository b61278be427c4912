// Installs the host's event delivery before anything subscribes.
import '../core/host/ipc';

import type { ErrorBoundaryProps } from 'expo-router';

import { DesktopRootNav } from '../desktop/DesktopRootNav';
import { DesktopProviders } from '../desktop/frame/DesktopProviders';
import { ErrorFallback } from '../desktop/frame/ErrorFallback';
import { prepareFrameOnce } from '../desktop/frame/startOnce';

// Once per page load, before the first render; nothing waits for the sweeps. The page's start,
// which draws the first screen before this file loads, has usually done it already.
prepareFrameOnce();

export default function RootLayout() {
  return (
    <DesktopProviders>
      <DesktopRootNav />
    </DesktopProviders>
  );
}

export function ErrorBoundary(props: ErrorBoundaryProps) {
  return <ErrorFallback {...props} />;
}
