import AsyncStorage from '@react-native-async-storage/async-storage';
import { act, fireEvent, renderRouter, screen, waitFor } from 'expo-router/testing-library';
import { StyleSheet, Text } from 'react-native';

import { isUnlocked, setDEK, wipeDEK } from '../../core/dataKey/holder';
import { readAppearanceEarly } from '../settings/appearance';
import { darkColors, lightColors } from '../theme/tokens';

import { useFakeHost } from '../../test/fakeHost';

jest.mock('../../core/host/ipc', () => jest.requireActual('../../test/fakeHost').fakeIpc);
// This environment has no document: record what the frame would publish instead.
const published: (string | null)[] = [];
jest.mock('../theme/publishedBackground', () => ({
  usePublishedBackground: (color: string | null) => published.push(color),
}));

const host = useFakeHost();

// The route files themselves, in expo-router's in-memory router. This test lives outside app/, or the
// page's build would take it for a route and ship it.
const layout = require('../../app/_layout');
const routes = {
  _layout: layout,
  index: require('../../app/index').default,
  'desktop/index': require('../../app/desktop/index').default,
  '+not-found': require('../../app/+not-found').default,
};

describe('desktop routes', () => {
  it.each(['/', '/desktop', '/index.html', '/lock', '/some/deep/path'])('%s shows the desktop screen', async (path) => {
    const router = renderRouter(routes, { initialUrl: path });
    expect(await screen.findByTestId('desktop-screen')).toBeTruthy();
    expect(router.getPathname()).toBe('/desktop');
  });

  it('replaces a route of the table that the desktop does not show', async () => {
    const router = renderRouter({ ...routes, lock: () => <Text>phone lock screen</Text> }, { initialUrl: '/lock' });
    expect(await screen.findByTestId('desktop-screen')).toBeTruthy();
    expect(router.getPathname()).toBe('/desktop');
    expect(screen.queryByText('phone lock screen')).toBeNull();
  });
});

describe('appearance', () => {
  beforeEach(() => {
    published.length = 0;
  });
  afterEach(() => AsyncStorage.clear());

  it('starts from the stored appearance, and publishes its background only once it applies', async () => {
    await AsyncStorage.setItem('bryndlemar_desktop_appearance', 'dark');
    renderRouter(routes, { initialUrl: '/desktop' });
    await waitFor(() =>
      expect(StyleSheet.flatten(screen.getByTestId('desktop-screen').props.style).backgroundColor).toBe(darkColors.background),
    );
    await waitFor(() => expect(published.at(-1)).toBe(darkColors.background));
    // The light scheme of the renders before the stored choice arrived is never published.
    expect(published.filter((color) => color !== null && color !== darkColors.background)).toEqual([]);
  });

  it('draws the first render in an appearance read before it', async () => {
    await AsyncStorage.setItem('bryndlemar_desktop_appearance', 'dark');
    readAppearanceEarly();
    await act(() => Promise.resolve());
    renderRouter(routes, { initialUrl: '/desktop' });
    await screen.findByTestId('desktop-screen');
    // Not a render of the system's scheme first, nor one that waits for the answer.
    expect(published[0]).toBe(darkColors.background);
  });

  it('publishes the system scheme when no appearance is stored', async () => {
    renderRouter(routes, { initialUrl: '/desktop' });
    await waitFor(() => expect(published.at(-1)).toBe(lightColors.background));
  });
});

describe('error boundary', () => {
  afterEach(() => wipeDEK());

  // A vault open when the screen failed is locked as every lock does it, before the routes are drawn again.
  it.each([
    ['no vault open', false, []],
    ['a vault open', true, [{ cmd: 'lock_fresh_page', args: { cause: null } }]],
  ])('replaces a screen that fails to render and tries again on request, with %s', async (_name, open, freshPages) => {
    jest.spyOn(console, 'error').mockImplementation(() => {});
    if (open) setDEK(new Uint8Array(32).fill(7));
    let broken = true;
    function Fragile() {
      if (broken) throw new Error('render failed');
      return <Text testID="desktop-screen">recovered</Text>;
    }
    renderRouter({ ...routes, 'desktop/index': Fragile }, { initialUrl: '/desktop' });
    expect(await screen.findByText('Something went wrong')).toBeTruthy();
    expect(screen.getByText('Bryndlemar encountered an unexpected error. Your data is safe.')).toBeTruthy();
    // Its own colour, so that the host's cover over a fresh page gives way to it.
    expect(published.at(-1)).toBe('#1B2A4A');
    broken = false;
    fireEvent.press(screen.getByText('Try Again'));
    expect(await screen.findByText('recovered')).toBeTruthy();
    expect({ held: isUnlocked(), freshPages: host.calls.filter((call) => call.cmd === 'lock_fresh_page') }).toEqual({ held: false, freshPages });
    jest.restoreAllMocks();
  });
});
