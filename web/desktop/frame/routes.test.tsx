import AsyncStorage from '@react-native-async-storage/async-storage';
import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import type { ComponentType } from 'react';
import { Text } from 'react-native';

import { readAppearanceEarly } from '../settings/appearance';
import { darkColors, lightColors } from '../theme/tokens';
import { matchRoute, RouterRoot, type RouteTable } from './router';

import { useFakeHost } from '../../test/fakeHost';

jest.mock('../../core/host/ipc', () => jest.requireActual('../../test/fakeHost').fakeIpc);
// Every colour the frame publishes, in order, so a test can say which were never published.
const published: (string | null)[] = [];
jest.mock('../theme/publishedBackground', () => ({
  usePublishedBackground: (color: string | null) => published.push(color),
}));

useFakeHost();

// The route files themselves, as the page's entry hands them to the router.
const ROUTES: RouteTable = {
  layout: require('../../app/_layout'),
  routes: { index: require('../../app/index').default, 'desktop/index': require('../../app/desktop/index').default },
};

function at(path: string, routes: Record<string, ComponentType> = {}) {
  const address = { pathname: path };
  const entries = {
    state: { kept: 1 },
    replaceState: jest.fn((_: unknown, __: string, href: string) => void (address.pathname = href)),
  };
  render(<RouterRoot table={{ ...ROUTES, routes: { ...ROUTES.routes, ...routes } }} location={address} entries={entries} />);
  return { address, entries };
}

afterEach(() => {
  cleanup();
  published.length = 0;
  jest.restoreAllMocks();
  return AsyncStorage.clear();
});

describe('route paths', () => {
  it.each([
    ['/', 'index'],
    ['/desktop', 'desktop/index'],
    ['/desktop/', 'desktop/index'],
    ['/index.html', '+not-found'],
    ['/desktop/deeper', '+not-found'],
    ['/desktops', '+not-found'],
  ])('%s is answered by %s', (path, route) => {
    expect(matchRoute(Object.keys(ROUTES.routes), path)).toBe(route);
  });
});

describe('desktop routes', () => {
  it.each(['/', '/desktop', '/index.html', '/lock', '/some/deep/path'])('%s shows the desktop screen', async (path) => {
    const { address, entries } = at(path);
    expect(await screen.findByTestId('desktop-screen')).toBeTruthy();
    expect(address.pathname).toBe('/desktop');
    // The address is replaced, never pushed: the history entry keeps its state.
    for (const call of entries.replaceState.mock.calls) expect(call[0]).toEqual({ kept: 1 });
  });

  it('replaces a route of the table that the desktop does not show, without showing it', async () => {
    const { address } = at('/lock', { lock: () => <Text>phone lock screen</Text> });
    expect(await screen.findByTestId('desktop-screen')).toBeTruthy();
    expect(address.pathname).toBe('/desktop');
    expect(screen.queryByText('phone lock screen')).toBeNull();
  });
});

describe('appearance', () => {
  it('starts from the stored appearance, and publishes its background only once it applies', async () => {
    await AsyncStorage.setItem('bryndlemar_desktop_appearance', 'dark');
    at('/desktop');
    const dark = document.createElement('div');
    dark.style.backgroundColor = darkColors.background;
    await waitFor(() => expect(screen.getByTestId('desktop-screen').style.backgroundColor).toBe(dark.style.backgroundColor));
    await waitFor(() => expect(published.at(-1)).toBe(darkColors.background));
    // The light scheme of the renders before the stored choice arrived is never published.
    expect(published.filter((color) => color !== null && color !== darkColors.background)).toEqual([]);
  });

  it('draws the first render in an appearance read before it', async () => {
    await AsyncStorage.setItem('bryndlemar_desktop_appearance', 'dark');
    readAppearanceEarly();
    await act(() => Promise.resolve());
    at('/desktop');
    await screen.findByTestId('desktop-screen');
    // Not a render of the system's scheme first, nor one that waits for the answer.
    expect(published[0]).toBe(darkColors.background);
  });

  it('publishes the system scheme when no appearance is stored', async () => {
    at('/desktop');
    await waitFor(() => expect(published.at(-1)).toBe(lightColors.background));
  });
});

describe('error boundary', () => {
  it('replaces a screen that fails to render and tries again on request', async () => {
    jest.spyOn(console, 'error').mockImplementation(() => {});
    let broken = true;
    function Fragile() {
      if (broken) throw new Error('render failed');
      return <Text testID="desktop-screen">recovered</Text>;
    }
    at('/desktop', { 'desktop/index': Fragile });
    expect(await screen.findByText('Something went wrong')).toBeTruthy();
    expect(screen.getByText('Bryndlemar encountered an unexpected error. Your data is safe.')).toBeTruthy();
    // Its own colour, so that the host's cover over a fresh page gives way to it.
    expect(published.at(-1)).toBe('#1B2A4A');
    broken = false;
    await act(async () => fireEvent.click(screen.getByText('Try Again')));
    expect(await screen.findByText('recovered')).toBeTruthy();
  });
});
