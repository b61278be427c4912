import { renderRouter, screen } from 'expo-router/testing-library';

// The route files themselves, in expo-router's in-memory router.
const routes = {
  _layout: require('./_layout').default,
  index: require('./index').default,
  'desktop/index': require('./desktop/index').default,
  '+not-found': require('./+not-found').default,
};

describe('desktop routes', () => {
  it.each(['/', '/desktop', '/index.html', '/lock', '/some/deep/path'])('%s shows the desktop screen', async (path) => {
    const router = renderRouter(routes, { initialUrl: path });
    expect(await screen.findByTestId('desktop-screen')).toBeTruthy();
    expect(router.getPathname()).toBe('/desktop');
  });
});
