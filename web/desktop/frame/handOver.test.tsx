// The page's first tree and the router's tree that takes over from it, as the page's start mounts
// them: two roots, the second mounted beside the first, which then goes.
import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { setImmediate as nextTurn } from 'node:timers';

import { isUnlocked, wipeDEK } from '../../core/dataKey/holder';
import { beginHandOver, endHandOver, FirstTreeContext, handOverHeld, startBoot } from '../../core/handOver';
import { useFakeHost } from '../../test/fakeHost';
import { seedVaults } from '../../test/seedVault';
import { makeVault } from '../../test/vaultFixture';
import { UPDATE_CHECKS_KEY } from '../updates/updates';
import { DesktopProviders } from './DesktopProviders';
import { DesktopScreen } from './DesktopScreen';
import { carryFocus } from './focusCarry';

jest.mock('../../core/host/ipc', () => jest.requireActual('../../test/fakeHost').fakeIpc);
jest.setTimeout(30_000);

const host = useFakeHost();
const home = makeVault({ salt: new Uint8Array(32).fill(4), password: 'right', name: 'Home' });

function tree(first: boolean) {
  return (
    <FirstTreeContext.Provider value={first}>
      <DesktopProviders>
        <DesktopScreen />
      </DesktopProviders>
    </FirstTreeContext.Provider>
  );
}

async function settle(check: () => boolean = () => true): Promise<void> {
  const start = Date.now();
  do {
    if (Date.now() - start > 20_000) throw new Error('never settled');
    await act(() => new Promise<void>((resolve) => nextTurn(resolve)));
  } while (!check());
}

const layer = () => document.body.appendChild(document.createElement('div'));
const field = (box: HTMLElement) => within(box).getByLabelText('Master password') as HTMLInputElement;
const count = (cmd: string, text = '') => host.calls.filter((call) => call.cmd === cmd && JSON.stringify(call.args ?? '').includes(text)).length;

// The first tree on the unlock screen, and the router's tree mounted beside it.
async function startAndMountRouter() {
  startBoot();
  const firstBox = layer();
  const first = render(tree(true), { container: firstBox });
  await settle(() => within(firstBox).queryByLabelText('Master password') !== null);
  beginHandOver();
  const routerBox = layer();
  render(tree(false), { container: routerBox });
  await settle(() => within(routerBox).queryByLabelText('Master password') !== null);
  const finish = () => {
    first.unmount();
    endHandOver();
  };
  return { firstBox, routerBox, finish };
}

beforeEach(async () => {
  localStorage.setItem(UPDATE_CHECKS_KEY, 'on');
  await seedVaults([home]);
});

afterEach(() => {
  jest.restoreAllMocks();
  endHandOver();
  cleanup();
  wipeDEK();
  localStorage.clear();
});

describe('hand-over to the router tree', () => {
  it('keeps what was typed and follows what is typed until the first tree goes', async () => {
    startBoot();
    const firstBox = layer();
    const first = render(tree(true), { container: firstBox });
    await settle(() => within(firstBox).queryByLabelText('Master password') !== null);
    fireEvent.change(field(firstBox), { target: { value: 'ri' } });

    beginHandOver();
    const routerBox = layer();
    render(tree(false), { container: routerBox });
    await settle(() => within(routerBox).queryByLabelText('Master password') !== null);
    expect(field(routerBox).value).toBe('ri');
    fireEvent.change(field(firstBox), { target: { value: 'rig' } });
    expect(field(routerBox).value).toBe('rig');

    first.unmount();
    endHandOver();
    fireEvent.change(field(routerBox), { target: { value: 'right' } });
    fireEvent.keyDown(field(routerBox), { key: 'Enter' });
    await settle(() => isUnlocked());
    await settle(() => within(routerBox).queryByLabelText('Master password') === null);
  });

  it('runs what a mount does once per page: the vault list, the lock cause, the update check', async () => {
    const { finish } = await startAndMountRouter();
    finish();
    await settle();
    expect({
      list: count('db_all', 'FROM vaults ORDER BY'),
      cause: count('lock_cause_take'),
      check: count('update_check'),
    }).toEqual({ list: 1, cause: 1, check: 1 });
  });

  it('gives an unlock that ends after the first tree went to the router tree', async () => {
    const { firstBox, routerBox, finish } = await startAndMountRouter();
    // The unlock waits in its key derivation until the first tree has gone, however quick that is.
    const subtle = globalThis.crypto.subtle;
    const derive = subtle.deriveBits.bind(subtle);
    let release = () => {};
    const released = new Promise<void>((resolve) => (release = resolve));
    jest.spyOn(subtle, 'deriveBits').mockImplementation(async (...args) => {
      await released;
      return derive(...args);
    });
    fireEvent.change(field(firstBox), { target: { value: 'right' } });
    fireEvent.keyDown(field(firstBox), { key: 'Enter' });
    await settle(() => handOverHeld());
    finish();
    release();
    await settle(() => isUnlocked());
    await settle(() => within(routerBox).queryByLabelText('Master password') === null);
    expect(handOverHeld()).toBe(false);
  });

  it('carries out a menu action once while both trees are mounted', async () => {
    const { finish } = await startAndMountRouter();
    act(() => host.emit('desktop-menu', 'receive'));
    await settle();
    expect(screen.getAllByText('Unlock Bryndlemar first, then receive.')).toHaveLength(2);
    finish();
    expect(screen.getAllByText('Unlock Bryndlemar first, then receive.')).toHaveLength(1);
    act(() => host.emit('desktop-menu', 'updates'));
    await settle();
    expect(count('update_check')).toBe(2);
  });

  it('moves the focus and the caret to the same field of the router tree', async () => {
    const { firstBox, routerBox, finish } = await startAndMountRouter();
    fireEvent.change(field(firstBox), { target: { value: 'secret' } });
    field(firstBox).focus();
    field(firstBox).setSelectionRange(2, 4);
    carryFocus(firstBox, routerBox);
    finish();
    expect(document.activeElement).toBe(field(routerBox));
    expect([field(routerBox).selectionStart, field(routerBox).selectionEnd]).toEqual([2, 4]);
  });
});
