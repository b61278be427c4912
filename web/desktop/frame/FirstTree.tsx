// The page's first tree: the root layout's providers and the desktop screen, drawn before the
// router's script is here, under an error boundary of its own that shows the router's fallback. It
// serves every screen but the vault browser, for which the router's tree takes its place.
import { Component, type ReactNode } from 'react';
import { View } from 'react-native';

import { FirstTreeContext } from '../../core/handOver';
import { DesktopProviders } from './DesktopProviders';
import { DesktopScreen } from './DesktopScreen';
import { ErrorFallback } from './ErrorFallback';
import { ToRouterTreeContext, type ToRouterTree } from './leaveToRouter';
import { useDesktopFrame } from './useDesktopFrame';

function FirstNav() {
  const background = useDesktopFrame();
  // As the navigator's stack lays out its one screen.
  return (
    <View style={{ flex: 1, backgroundColor: background }}>
      <DesktopScreen />
    </View>
  );
}

class FirstBoundary extends Component<{ children: ReactNode }, { error: Error | null }> {
  state = { error: null as Error | null };

  static getDerivedStateFromError(error: Error) {
    return { error };
  }

  retry = () => this.setState({ error: null });

  render() {
    return this.state.error ? <ErrorFallback error={this.state.error} retry={this.retry} /> : this.props.children;
  }
}

export function FirstTree({ toRouterTree }: { toRouterTree: ToRouterTree }) {
  return (
    <FirstTreeContext.Provider value={true}>
      <ToRouterTreeContext.Provider value={toRouterTree}>
        <FirstBoundary>
          <DesktopProviders>
            <FirstNav />
          </DesktopProviders>
        </FirstBoundary>
      </ToRouterTreeContext.Provider>
    </FirstTreeContext.Provider>
  );
}
