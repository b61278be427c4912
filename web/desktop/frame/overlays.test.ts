import { act, renderHook } from '@testing-library/react';

import { useFakeHost } from '../../test/fakeHost';
import { isCovered, NO_OVERLAYS, openImport, openReceive, unlocked, type OverlayState, type VaultView } from './overlays';
import { useDesktopOverlays } from './useDesktopOverlays';

jest.mock('../../core/host/ipc', () => jest.requireActual('../../test/fakeHost').fakeIpc);

const host = useFakeHost();

const file = { name: 'vault.bryndlemar', folder: 'Downloads', size: 10 };
const other = { name: 'newer.bryndlemar', folder: 'Desktop', size: 20 };
const NONE: VaultView = { noVault: true, isLocked: true };
const LOCKED: VaultView = { noVault: false, isLocked: true };
const OPEN: VaultView = { noVault: false, isLocked: false };
const UNLOCK_FIRST_IMPORT = 'Unlock Bryndlemar first, then import.';
const KEPT = (name: string) => `Unlock Bryndlemar first, then import. Once you unlock, ${name} opens here for import.`;
const UNLOCK_FIRST_RECEIVE = 'Unlock Bryndlemar first, then receive.';

const state = (changes: Partial<OverlayState> = {}): OverlayState => ({ ...NO_OVERLAYS, ...changes });

describe('opening import', () => {
  it.each<[string, OverlayState, typeof file | null, VaultView, OverlayState]>([
    ['no vault: a file goes to the setup screen', state(), file, NONE, state({ droppedFile: file })],
    ['no vault, no file: the setup screen chooses one', state({ pickRequest: 2 }), null, NONE, state({ pickRequest: 3 })],
    ['locked: a notice, no sheet; the file waits for the unlock', state(), file, LOCKED, state({ notice: KEPT(file.name), afterUnlock: file })],
    ['locked, a file waiting: the later file waits instead', state({ afterUnlock: file }), other, LOCKED, state({ notice: KEPT(other.name), afterUnlock: other })],
    ['locked, no file: a notice; a waiting file keeps waiting', state({ afterUnlock: file }), null, LOCKED, state({ notice: UNLOCK_FIRST_IMPORT, afterUnlock: file })],
    ['locked with the sheet open: the sheet takes the file', state({ importRequest: { file } }), other, LOCKED, state({ importRequest: { file: other } })],
    ['receiving: nothing', state({ receiveOpen: true }), file, OPEN, state({ receiveOpen: true })],
    ['open vault: the sheet opens over closed settings', state({ settingsOpen: true }), file, OPEN, state({ importRequest: { file } })],
    ['open vault, no file: the sheet opens to choose one', state(), null, OPEN, state({ importRequest: { file: null } })],
    ['a second drop: the open sheet takes the new file', state({ importRequest: { file } }), other, OPEN, state({ importRequest: { file: other } })],
  ])('%s', (_case, before, picked, vault, after) => {
    expect(openImport(before, picked, vault)).toEqual(after);
  });
});

describe('the unlock a file waited for', () => {
  it.each<[string, OverlayState, VaultView, OverlayState]>([
    ['opens the import sheet with it, the notice gone', state({ afterUnlock: file, notice: KEPT(file.name) }), OPEN, state({ importRequest: { file } })],
    ['still locked: it waits on', state({ afterUnlock: file }), LOCKED, state({ afterUnlock: file })],
    ['nothing waiting: nothing changes', state({ settingsOpen: true }), OPEN, state({ settingsOpen: true })],
  ])('%s', (_case, before, vault, after) => {
    expect(unlocked(before, vault)).toEqual(after);
  });

  it('opens the sheet when the vault is unlocked, not before', () => {
    const { result, rerender } = renderHook((vault: VaultView) => useDesktopOverlays(vault), { initialProps: LOCKED });
    act(() => result.current.onDrop(file, null));
    act(() => result.current.clearNotice());
    rerender(LOCKED);
    expect(result.current.state.importRequest).toBeNull();
    rerender(OPEN);
    expect(result.current.state).toEqual(state({ importRequest: { file } }));
  });
});

describe('opening receive', () => {
  it.each<[string, OverlayState, VaultView, OverlayState]>([
    ['importing: nothing', state({ importRequest: { file } }), OPEN, state({ importRequest: { file } })],
    ['already receiving: nothing', state({ receiveOpen: true }), NONE, state({ receiveOpen: true })],
    ['locked: a notice', state(), LOCKED, state({ notice: UNLOCK_FIRST_RECEIVE })],
    ['no vault at all: the sheet opens', state(), NONE, state({ receiveOpen: true })],
    ['open vault: the sheet opens over closed settings', state({ settingsOpen: true }), OPEN, state({ receiveOpen: true })],
  ])('%s', (_case, before, vault, after) => {
    expect(openReceive(before, vault)).toEqual(after);
  });
});

it('counts every sheet, dialog and the update prompt as covering the screen', () => {
  expect(isCovered(state())).toBe(false);
  expect(isCovered(state({ droppedFile: file }))).toBe(false);
  for (const covering of [{ settingsOpen: true }, { importRequest: { file: null } }, { receiveOpen: true }, { notice: 'x' }]) {
    expect(isCovered(state(covering))).toBe(true);
  }
  expect(isCovered(state(), true)).toBe(true);
});

describe('menu actions and drops', () => {
  it('uses the vault as it is when the action arrives', () => {
    const { result, rerender } = renderHook((vault: VaultView) => useDesktopOverlays(vault), { initialProps: LOCKED });
    const { menuHandlers } = result.current;
    rerender(OPEN);
    act(() => menuHandlers.import?.());
    expect(result.current.state.importRequest).toEqual({ file: null });
  });

  it('shows the text of a refused drop as it stands and opens settings under an open sheet', () => {
    const { result } = renderHook(() => useDesktopOverlays(OPEN));
    act(() => result.current.onDrop(null, 'Drop one backup file at a time.'));
    expect(result.current.state.notice).toBe('Drop one backup file at a time.');
    act(() => result.current.clearNotice());
    act(() => result.current.onDrop(file, null));
    act(() => result.current.menuHandlers.settings?.());
    expect(result.current.state).toEqual(state({ importRequest: { file }, settingsOpen: true }));
  });

  it('opens the guides and the limits page in the browser, and says so when that fails', async () => {
    const opened: string[] = [];
    host.handle('open_saved_website', ({ args }) => {
      opened.push(String(args.url));
      if (opened.length === 2) throw new Error('no browser');
      return null;
    });
    const { result } = renderHook(() => useDesktopOverlays(NONE));
    for (const id of ['guides', 'guide-install', 'guide-remove', 'limits']) act(() => result.current.menuHandlers[id]?.());
    await act(() => Promise.resolve());
    expect(opened).toEqual([
      'https://bryndlemar.app/guides/',
      'https://bryndlemar.app/guides/install-bryndlemar-desktop',
      'https://bryndlemar.app/guides/remove-bryndlemar-desktop',
      'https://bryndlemar.app/limits',
    ]);
    expect(result.current.state).toEqual(state({ notice: "Bryndlemar couldn't open your web browser. Set a default browser in your computer's settings, then try again." }));
  });
});
