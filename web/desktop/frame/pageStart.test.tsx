// The page's start when the router's part fails after an unlock: its script does not load, or its
// tree throws on its first render. Either way the error screen shows, never the spinner of the
// hand-over for good, and its retry locks the vault as every lock does, with the host's fresh page.
import { act, fireEvent, screen } from '@testing-library/react';

import { isUnlocked, wipeDEK } from '../../core/dataKey/holder';
import { endHandOver } from '../../core/handOver';
import { useFakeHost } from '../../test/fakeHost';
import { seedVaults } from '../../test/seedVault';
import { settle } from '../../test/settle';
import { makeVault } from '../../test/vaultFixture';
import { UPDATE_CHECKS_KEY } from '../updates/updates';
import { startDesktopPage } from './pageStart';

jest.mock('../../core/host/ipc', () => jest.requireActual('../../test/fakeHost').fakeIpc);
// The router's tree as its entry draws it: the root layout's error boundary above its providers.
const mockFault = { script: false, firstRender: false };
jest.mock('./routerTree', () => {
  if (mockFault.script) throw new Error('the script did not load');
  const { createElement } = jest.requireActual('react');
  const { Try } = jest.requireActual('expo-router/build/views/Try');
  const { ErrorFallback } = jest.requireActual('./ErrorFallback');
  const { DesktopProviders } = jest.requireActual('./DesktopProviders');
  const { DesktopScreen } = jest.requireActual('./DesktopScreen');
  function Screen() {
    if (mockFault.firstRender) throw new Error('the first render failed');
    return createElement(DesktopScreen);
  }
  return { RouterTree: () => createElement(Try, { catch: ErrorFallback }, createElement(DesktopProviders, null, createElement(Screen))) };
});
jest.setTimeout(30_000);

const host = useFakeHost();
const home = makeVault({ salt: new Uint8Array(32).fill(4), password: 'right', name: 'Home' });
const FALLBACK_COLOUR = '#1B2A4A';

const frames = (count: number) =>
  act(
    () =>
      new Promise<void>((resolve) => {
        let left = count;
        const next = () => (--left > 0 ? requestAnimationFrame(next) : resolve());
        requestAnimationFrame(next);
      }),
  );

// What a user sees: elements outside a tree kept out of sight.
const inSight = (elements: HTMLElement[]) => elements.filter((element) => element.closest<HTMLElement>('[data-tree]')?.style.visibility !== 'hidden');
const shown = (text: string) => inSight(screen.queryAllByText(text));
const labelled = (label: string) => inSight(screen.queryAllByLabelText(label));

// Every theme colour the page publishes, and whether the router's tree was out of sight then.
function watchThemeColour(): { colour: string; routerHidden: boolean }[] {
  const seen: { colour: string; routerHidden: boolean }[] = [];
  let last = '';
  new MutationObserver(() => {
    const colour = document.head.querySelector<HTMLMetaElement>('meta[name="theme-color"]')?.content ?? '';
    if (colour === last) return;
    last = colour;
    const router = document.querySelector<HTMLElement>('[data-tree="router"]');
    seen.push({ colour, routerHidden: router?.style.visibility === 'hidden' });
  }).observe(document.head, { subtree: true, childList: true, attributes: true });
  return seen;
}

beforeEach(async () => {
  localStorage.setItem(UPDATE_CHECKS_KEY, 'on');
  await seedVaults([home]);
});

afterEach(async () => {
  jest.restoreAllMocks();
  act(() => wipeDEK());
  await settle();
  endHandOver();
  document.body.innerHTML = '';
  document.head.innerHTML = '';
  localStorage.clear();
  mockFault.script = false;
  mockFault.firstRender = false;
});

// Each case starts the page afresh in a root of its own; the script failure comes first, while the
// router's script has not been loaded yet.
it.each<[string, keyof typeof mockFault]>([
  ["the router's script fails to load", 'script'],
  ["the router's tree throws on its first render", 'firstRender'],
])('%s after an unlock: the error screen shows, and its retry locks the vault with a fresh page', async (_name, fault) => {
  jest.spyOn(console, 'error').mockImplementation(() => {});
  mockFault[fault] = true;
  const root = document.body.appendChild(document.createElement('div'));
  root.id = 'root';
  const colours = watchThemeColour();
  act(() => startDesktopPage());
  await settle(() => screen.queryByLabelText('Master password') !== null);
  fireEvent.change(screen.getByLabelText('Master password'), { target: { value: 'right' } });
  fireEvent.keyDown(screen.getByLabelText('Master password'), { key: 'Enter' });

  await settle(() => screen.queryAllByText('Something went wrong').length > 0);
  // The hand-over, which checks once a frame, has had its turns.
  await frames(5);
  expect({
    error: shown('Something went wrong').length,
    spinner: labelled('Loading Bryndlemar').length,
    held: isUnlocked(),
  }).toEqual({ error: 1, spinner: 0, held: true });
  // The page's colour is the shown screen's: the error screen's own, never one of a tree out of sight.
  expect(colours.filter((entry) => entry.routerHidden && entry.colour === FALLBACK_COLOUR)).toEqual([]);
  expect(colours.at(-1)?.colour).toBe(FALLBACK_COLOUR);

  // The part works again by the time the user tries again.
  mockFault[fault] = false;
  fireEvent.click(screen.getByText('Try Again'));
  expect(isUnlocked()).toBe(false);
  expect(host.calls.filter((call) => call.cmd === 'lock_fresh_page')).toEqual([{ cmd: 'lock_fresh_page', args: { cause: null } }]);
  // Should the fresh page not come, the frame drawn again shows the vault locked.
  await settle(() => labelled('Master password').length > 0);
  expect(shown('Something went wrong')).toEqual([]);
});
