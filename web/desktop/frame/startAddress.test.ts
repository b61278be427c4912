import { startAtDesktop } from './startAddress';

describe('startAtDesktop', () => {
  it.each([
    ['/index.html', true],
    ['/', true],
    ['/lock', true],
    ['/desktop/deeper', true],
    ['/desktops', true],
    ['/desktop/', true],
    ['/desktop', false],
  ])('at %s moves to /desktop: %s', (pathname, moves) => {
    const replaceState = jest.fn();
    startAtDesktop(pathname, { state: { kept: 1 }, replaceState });
    expect(replaceState.mock.calls).toEqual(moves ? [[{ kept: 1 }, '', '/desktop']] : []);
  });
});
