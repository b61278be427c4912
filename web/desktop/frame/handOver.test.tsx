// The page's first tree serves the loading, set-up and unlock screens on its own; the router's tree,
// here a stand-in with the root layout's providers and the desktop screen, is mounted only when the
// vault browser is due, and takes over in the frame that shows it.
import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';

import { isUnlocked, wipeDEK } from '../../core/dataKey/holder';
import { beginHandOver, endHandOver, startBoot } from '../../core/handOver';
import { useFakeHost } from '../../test/fakeHost';
import { seedVaults } from '../../test/seedVault';
import { settle } from '../../test/settle';
import { makeVault } from '../../test/vaultFixture';
import { UPDATE_CHECKS_KEY } from '../updates/updates';
import { DesktopProviders } from './DesktopProviders';
import { DesktopScreen } from './DesktopScreen';
import { FirstTree } from './FirstTree';
import { startDesktopPage } from './pageStart';

jest.mock('../../core/host/ipc', () => jest.requireActual('../../test/fakeHost').fakeIpc);
// Counted, so that a test sees when the router's script was asked for.
const mockRouterScript = jest.fn();
jest.mock('./routerTree', () => {
  mockRouterScript();
  const { createElement } = jest.requireActual('react');
  const { DesktopProviders: Providers } = jest.requireActual('./DesktopProviders');
  const { DesktopScreen: Screen } = jest.requireActual('./DesktopScreen');
  return { RouterTree: () => createElement(Providers, null, createElement(Screen)) };
});
jest.setTimeout(30_000);

const host = useFakeHost();
const home = makeVault({ salt: new Uint8Array(32).fill(4), password: 'right', name: 'Home' });
const LOCK_BUTTON = { name: 'Lock. Shortcut: Control or Command L' };
const RECEIVE_FIRST = 'Unlock Bryndlemar first, then receive.';

const trees = () => [...document.querySelectorAll<HTMLElement>('[data-tree]')].map((layer) => layer.dataset.tree).join(',');
const layerOf = (tree: string) => document.querySelector<HTMLElement>(`[data-tree="${tree}"]`)!;
const count = (cmd: string, text = '') => host.calls.filter((call) => call.cmd === cmd && JSON.stringify(call.args ?? '').includes(text)).length;

function typePassword(box: HTMLElement = document.body) {
  const field = screen.getAllByLabelText('Master password').find((element) => box.contains(element))!;
  fireEvent.change(field, { target: { value: 'right' } });
  fireEvent.keyDown(field, { key: 'Enter' });
}

// Holds every unlock in its key derivation until the function given back is called.
function holdDerivation(): () => void {
  const subtle = globalThis.crypto.subtle;
  const derive = subtle.deriveBits.bind(subtle);
  let release = () => {};
  const released = new Promise<void>((resolve) => (release = resolve));
  jest.spyOn(subtle, 'deriveBits').mockImplementation(async (...args) => {
    await released;
    return derive(...args);
  });
  return release;
}

beforeEach(async () => {
  localStorage.setItem(UPDATE_CHECKS_KEY, 'on');
  await seedVaults([home]);
});

afterEach(() => {
  jest.restoreAllMocks();
  endHandOver();
  cleanup();
  document.body.innerHTML = '';
  wipeDEK();
  localStorage.clear();
});

// startDesktopPage runs once per page, as index.ts calls it: these run in order on one page.
describe("the page's start", () => {
  let root: HTMLElement;

  beforeAll(() => {
    root = document.createElement('div');
    root.id = 'root';
  });

  // The page's own roots stay mounted: the vault locks while the host is still here to hear it.
  afterEach(async () => {
    act(() => wipeDEK());
    await settle();
  });

  it('keeps the unlock screen in the first tree, loads the router with the unlock, and hands over with the open vault', async () => {
    document.body.append(root);
    act(() => startDesktopPage());
    await settle(() => within(layerOf('first')).queryByLabelText('Master password') !== null);
    // Nothing heavy runs while the user may type: the router's script comes with the unlock.
    await settle();
    expect({ trees: trees(), script: mockRouterScript.mock.calls.length }).toEqual({ trees: 'first', script: 0 });

    // A notice that comes while the unlock runs goes with the vault's browser into the router's tree.
    const release = holdDerivation();
    typePassword(layerOf('first'));
    act(() => host.emit('desktop-menu', 'receive'));
    await settle(() => screen.queryByText(RECEIVE_FIRST) !== null && mockRouterScript.mock.calls.length === 1);
    expect(trees()).toBe('first');
    release();
    await settle(() => isUnlocked());
    await settle(() => trees() === 'router');
    const router = layerOf('router');
    expect({ inert: router.inert, visibility: router.style.visibility }).toEqual({ inert: false, visibility: '' });
    await settle(() => within(router).queryByRole('button', LOCK_BUTTON) !== null);
    expect(screen.getAllByText(RECEIVE_FIRST)).toHaveLength(1);
    expect(document.activeElement?.textContent).toBe('Close');
    expect(mockRouterScript).toHaveBeenCalledTimes(1);
    // What a mount does once per page ran once: the vault list, the lock cause, the update check.
    expect({
      list: count('db_all', 'FROM vaults ORDER BY'),
      cause: count('lock_cause_take'),
      check: count('update_check'),
    }).toEqual({ list: 1, cause: 1, check: 1 });
  });
});

describe("the first tree's screen", () => {
  it('shows a spinner and nothing to act on while the router takes over; one menu action acts once', async () => {
    startBoot();
    const toRouterTree = jest.fn(() => new Promise<void>(() => {}));
    const first = render(<FirstTree toRouterTree={toRouterTree} />);
    await settle(() => screen.queryByLabelText('Master password') !== null);
    typePassword();
    await settle(() => isUnlocked() && screen.queryByLabelText('Loading Bryndlemar') !== null);
    expect(screen.queryAllByRole('button')).toEqual([]);
    expect(toRouterTree).toHaveBeenCalledTimes(1);

    // As the page's start does once asked: the router's tree beside the first.
    beginHandOver();
    const routerBox = document.body.appendChild(document.createElement('div'));
    render(
      <DesktopProviders>
        <DesktopScreen />
      </DesktopProviders>,
      { container: routerBox },
    );
    await settle(() => within(routerBox).queryByRole('button', LOCK_BUTTON) !== null);
    act(() => host.emit('desktop-menu', 'updates'));
    await settle();
    expect(count('update_check')).toBe(2);
    first.unmount();
    endHandOver();
    act(() => host.emit('desktop-menu', 'updates'));
    await settle();
    expect(count('update_check')).toBe(3);
  });

  it("shows a failure to load the router's tree with a retry that asks again", async () => {
    jest.spyOn(console, 'error').mockImplementation(() => {});
    const toRouterTree = jest
      .fn<Promise<void>, []>()
      .mockRejectedValueOnce(new Error('no script'))
      .mockReturnValue(new Promise<void>(() => {}));
    render(<FirstTree toRouterTree={toRouterTree} />);
    await settle(() => screen.queryByLabelText('Master password') !== null);
    typePassword();
    await settle(() => screen.queryByText('Something went wrong') !== null);
    // The retry draws the frame again, as the router's boundary does: from the unlock screen.
    fireEvent.click(screen.getByText(/try again/i));
    await settle(() => screen.queryByLabelText('Master password') !== null);
    typePassword();
    await settle(() => toRouterTree.mock.calls.length === 2);
    expect(screen.getByLabelText('Loading Bryndlemar')).toBeTruthy();
  });
});
