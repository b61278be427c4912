// The page's router: the route files of app/ shown by the address, replace-style redirects, and
// the root layout's error boundary around every route. The desktop has two routes and never keeps
// history, so this small router takes the place of a general one whose script would be most of
// what the first screen loads.
import { Component, createContext, useContext, useEffect, useMemo, useState, type ComponentType, type ReactElement, type ReactNode } from 'react';
import { View, type ViewStyle } from 'react-native';

export interface ErrorBoundaryProps {
  error: Error;
  retry: () => Promise<void>;
}

export interface RouteTable {
  /** The root layout (`_layout`): its default export wraps every route, its ErrorBoundary catches their failures. */
  layout: { default: ComponentType; ErrorBoundary?: ComponentType<ErrorBoundaryProps> };
  /** Route files by name, as their paths under app/ read: "index", "desktop/index". */
  routes: Record<string, ComponentType>;
}

const NOT_FOUND = '+not-found';

interface RouterState {
  table: RouteTable;
  /** The route file shown, or NOT_FOUND. */
  route: string;
  /** The route's path segments: [] for "/", ["desktop"] for "/desktop", [NOT_FOUND] for an unknown address. */
  segments: string[];
  replace: (href: string) => void;
}

const RouterContext = createContext<RouterState | null>(null);

/** The path a route file answers: "index" → "/", "desktop/index" → "/desktop". */
export function routePath(name: string): string {
  const parts = name.split('/').filter((part) => part !== 'index');
  return '/' + parts.join('/');
}

/** The route file that answers an address's path, or NOT_FOUND, which no navigator shows. A trailing "/" is ignored. */
export function matchRoute(names: readonly string[], pathname: string): string {
  const path = pathname.length > 1 && pathname.endsWith('/') ? pathname.slice(0, -1) : pathname;
  return names.find((name) => routePath(name) === path) ?? NOT_FOUND;
}

function segmentsOf(route: string): string[] {
  return route === NOT_FOUND ? [NOT_FOUND] : routePath(route).split('/').filter((part) => part !== '');
}

function useRouterState(): RouterState {
  const state = useContext(RouterContext);
  if (!state) throw new Error('A route hook is used outside the router');
  return state;
}

/** The shown route's path segments; [] at "/". */
export function useSegments(): string[] {
  return useRouterState().segments;
}

export function useRouter(): { replace: (href: string) => void } {
  const { replace } = useRouterState();
  return useMemo(() => ({ replace }), [replace]);
}

/** Replaces the page's address with href as soon as it renders; shows nothing. */
export function Redirect({ href }: { href: string }) {
  const { replace } = useRouterState();
  useEffect(() => replace(href), [href, replace]);
  return null;
}

interface ScreenProps {
  name: string;
}

function Screen(_: ScreenProps): null {
  return null;
}

interface StackProps {
  screenOptions?: { contentStyle?: ViewStyle };
  children?: ReactNode;
}

/** Shows the route of the address when it is one of its declared screens; any other route shows nothing. */
export function Stack({ screenOptions, children }: StackProps) {
  const { table, route } = useRouterState();
  const declared = (Array.isArray(children) ? children : [children]).some(
    (child) => (child as ReactElement<ScreenProps> | null)?.props?.name === route,
  );
  const Shown = declared ? table.routes[route] : undefined;
  return <View style={[{ flex: 1 }, screenOptions?.contentStyle]}>{Shown ? <Shown /> : null}</View>;
}
Stack.Screen = Screen;

interface BoundaryProps {
  fallback?: ComponentType<ErrorBoundaryProps>;
  children: ReactNode;
}

class RouteBoundary extends Component<BoundaryProps, { error: Error | null }> {
  state: { error: Error | null } = { error: null };

  static getDerivedStateFromError(error: unknown) {
    return { error: error instanceof Error ? error : new Error(String(error)) };
  }

  retry = async () => this.setState({ error: null });

  render() {
    const { fallback: Fallback, children } = this.props;
    if (this.state.error && Fallback) return <Fallback error={this.state.error} retry={this.retry} />;
    if (this.state.error) throw this.state.error;
    return children;
  }
}

/** The route files for the page's address, under the root layout. */
export function RouterRoot({ table, location = window.location, entries = window.history }: {
  table: RouteTable;
  location?: Pick<Location, 'pathname'>;
  entries?: Pick<History, 'state' | 'replaceState'>;
}) {
  const names = useMemo(() => Object.keys(table.routes), [table]);
  const [pathname, setPathname] = useState(location.pathname);
  const route = matchRoute(names, pathname);
  const segments = useMemo(() => segmentsOf(route), [route]);
  const replace = useMemo(
    () => (href: string) => {
      entries.replaceState(entries.state, '', href);
      setPathname(href);
    },
    [entries],
  );
  const state = useMemo(() => ({ table, route, segments, replace }), [table, route, segments, replace]);
  const Layout = table.layout.default;
  return (
    <RouterContext.Provider value={state}>
      <RouteBoundary fallback={table.layout.ErrorBoundary}>
        <Layout />
      </RouteBoundary>
    </RouterContext.Provider>
  );
}
