import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { setImmediate as nextTurn } from 'node:timers';
import { Pressable, Text, TextInput, View } from 'react-native';

import { useFakeHost } from '../../test/fakeHost';
import { ThemeProvider } from '../theme/ThemeProvider';
import { useDesktopDrop, useDesktopMenu } from './hostEvents';
import { ShortcutList } from './ShortcutList';
import { DESKTOP_LIST_PROPS, OWN_KEYS_PROPS, useDesktopShortcuts, type ShortcutHandlers } from './useDesktopShortcuts';

jest.mock('../../core/host/ipc', () => jest.requireActual('../../test/fakeHost').fakeIpc);

// The mocked module itself, so that a spy on it reaches the hooks.
const ipc = jest.requireMock<typeof import('../../core/host/ipc')>('../../core/host/ipc');


const host = useFakeHost();

afterEach(() => {
  cleanup();
  jest.restoreAllMocks();
});

const turn = () => act(() => new Promise<void>((resolve) => nextTurn(resolve)));

function Keys({ handlers, enabled = true }: { handlers: ShortcutHandlers; enabled?: boolean }) {
  useDesktopShortcuts(handlers, enabled);
  return (
    <View>
      <TextInput aria-label="Search" />
      <Pressable role="button" aria-label="Lock" onPress={() => {}} />
      <View {...DESKTOP_LIST_PROPS}>
        <Pressable role="button" aria-label="Row" onPress={() => {}} />
      </View>
      <View {...OWN_KEYS_PROPS}>
        <TextInput aria-label="New password" />
      </View>
      <Text testID="text">Some text</Text>
    </View>
  );
}

function key(target: Element | Window, init: KeyboardEventInit): KeyboardEvent {
  const event = new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init });
  act(() => {
    target.dispatchEvent(event);
  });
  return event;
}

describe('useDesktopShortcuts', () => {
  it('runs the handler of the shortcut and prevents the key default', () => {
    const handlers = { search: jest.fn(), next: jest.fn() };
    render(<Keys handlers={handlers} />);
    expect(key(document.body, { key: 'f', ctrlKey: true }).defaultPrevented).toBe(true);
    key(screen.getByLabelText('Search'), { key: 'ArrowDown' });
    expect(handlers.search).toHaveBeenCalledTimes(1);
    expect(handlers.next).toHaveBeenCalledTimes(1);
  });

  it('leaves a key without a handler, or any key while switched off, alone', () => {
    const lock = jest.fn();
    const { rerender } = render(<Keys handlers={{ lock }} />);
    expect(key(document.body, { key: 'p', ctrlKey: true }).defaultPrevented).toBe(false);
    rerender(<Keys handlers={{ lock }} enabled={false} />);
    expect(key(document.body, { key: 'l', ctrlKey: true }).defaultPrevented).toBe(false);
    expect(lock).not.toHaveBeenCalled();
    rerender(<Keys handlers={{ lock }} enabled />);
    key(document.body, { key: 'l', ctrlKey: true });
    expect(lock).toHaveBeenCalledTimes(1);
  });

  it('lets Enter press a button outside the list but opens from a list row', () => {
    const open = jest.fn();
    render(<Keys handlers={{ open }} />);
    expect(key(screen.getByLabelText('Lock'), { key: 'Enter' }).defaultPrevented).toBe(false);
    expect(open).not.toHaveBeenCalled();
    expect(key(screen.getByLabelText('Row'), { key: 'Enter' }).defaultPrevented).toBe(true);
    expect(open).toHaveBeenCalledTimes(1);
  });

  it('leaves Enter, Escape and the arrows to a form with keys of its own, but not Ctrl+L', () => {
    const handlers = { open: jest.fn(), next: jest.fn(), clearSearch: jest.fn(), lock: jest.fn() };
    render(<Keys handlers={handlers} />);
    const field = screen.getByLabelText('New password');
    for (const name of ['Enter', 'ArrowDown', 'Escape']) expect(key(field, { key: name }).defaultPrevented).toBe(false);
    key(field, { key: 'l', ctrlKey: true });
    expect(handlers.open).not.toHaveBeenCalled();
    expect(handlers.next).not.toHaveBeenCalled();
    expect(handlers.clearSearch).not.toHaveBeenCalled();
    expect(handlers.lock).toHaveBeenCalledTimes(1);
    // The search field is no such form: Enter there opens the selected item.
    key(screen.getByLabelText('Search'), { key: 'Enter' });
    expect(handlers.open).toHaveBeenCalledTimes(1);
  });

  it('keeps Ctrl+C for the selection or the focused field, and Ctrl+Shift+C for the password', () => {
    const handlers = { copyUsername: jest.fn(), copyPassword: jest.fn() };
    render(<Keys handlers={handlers} />);
    const field = screen.getByLabelText('Search');
    expect(key(field, { key: 'c', ctrlKey: true }).defaultPrevented).toBe(false);
    const range = document.createRange();
    range.selectNodeContents(screen.getByTestId('text'));
    window.getSelection()?.addRange(range);
    expect(key(document.body, { key: 'c', ctrlKey: true }).defaultPrevented).toBe(false);
    key(document.body, { key: 'C', ctrlKey: true, shiftKey: true });
    window.getSelection()?.removeAllRanges();
    key(document.body, { key: 'c', ctrlKey: true });
    expect(handlers.copyUsername).toHaveBeenCalledTimes(1);
    expect(handlers.copyPassword).toHaveBeenCalledTimes(1);
  });

  it('always calls the handlers of the latest render', () => {
    const first = jest.fn();
    const second = jest.fn();
    const { rerender } = render(<Keys handlers={{ print: first }} />);
    rerender(<Keys handlers={{ print: second }} />);
    key(document.body, { key: 'p', ctrlKey: true });
    expect(first).not.toHaveBeenCalled();
    expect(second).toHaveBeenCalledTimes(1);
  });
});

function Menu({ handlers }: { handlers: Record<string, () => void> }) {
  useDesktopMenu(handlers);
  return null;
}

function Drop({ onDrop }: { onDrop: (file: unknown, message: string | null) => void }) {
  useDesktopDrop(onDrop);
  return null;
}

describe('useDesktopMenu and useDesktopDrop', () => {
  it('calls the latest handler of the id and ignores ids it has no handler for', async () => {
    const first = jest.fn();
    const lock = jest.fn();
    const { rerender } = render(<Menu handlers={{ lock: first }} />);
    await turn();
    rerender(<Menu handlers={{ lock }} />);
    host.emit('desktop-menu', 'lock');
    host.emit('desktop-menu', 'copy-password');
    host.emit('desktop-menu', 'constructor');
    host.emit('desktop-menu', 42);
    expect(first).not.toHaveBeenCalled();
    expect(lock).toHaveBeenCalledTimes(1);
  });

  it('ends a subscription that completes after its component unmounted', async () => {
    let complete!: () => void;
    const stop = jest.fn();
    const real = ipc.listen;
    jest.spyOn(ipc, 'listen').mockImplementationOnce(async (event, handler) => {
      await new Promise<void>((resolve) => (complete = resolve));
      const unlisten = await real(event, handler);
      return () => {
        stop();
        unlisten();
      };
    });
    const lock = jest.fn();
    const { unmount } = render(<Menu handlers={{ lock }} />);
    unmount();
    complete();
    await turn();
    expect(stop).toHaveBeenCalledTimes(1);
    host.emit('desktop-menu', 'lock');
    expect(lock).not.toHaveBeenCalled();
  });

  it('ignores a subscription that fails', async () => {
    jest.spyOn(ipc, 'listen').mockRejectedValueOnce(new Error('no events'));
    const lock = jest.fn();
    render(<Menu handlers={{ lock }} />);
    await turn();
    host.emit('desktop-menu', 'lock');
    expect(lock).not.toHaveBeenCalled();
  });

  it('hands a dropped file or the host message on unchanged', async () => {
    const onDrop = jest.fn();
    render(<Drop onDrop={onDrop} />);
    await turn();
    const file = { name: 'vault.bryndlemar', folder: 'Downloads', size: 12 };
    host.emit('desktop-import-file', { Ok: file });
    host.emit('desktop-import-file', { Err: { message: 'Drop one backup file at a time.' } });
    expect(onDrop.mock.calls).toEqual([
      [file, null],
      [null, 'Drop one backup file at a time.'],
    ]);
  });
});

describe('ShortcutList', () => {
  it('lists every shortcut with Ctrl for Mod and closes from Done and the scrim', () => {
    const onClose = jest.fn();
    render(
      <ThemeProvider>
        <ShortcutList onClose={onClose} />
      </ThemeProvider>,
    );
    const dialog = screen.getByRole('dialog', { name: 'Keyboard shortcuts' });
    expect(dialog.textContent).toContain('Copy passwordCtrlShiftC');
    expect(dialog.textContent).toContain('Close, or clear the searchEsc');
    expect(dialog.textContent).not.toContain('Mod');
    fireEvent.click(screen.getByRole('button', { name: 'Done' }));
    fireEvent.click(screen.getByRole('button', { name: 'Close keyboard shortcuts' }));
    expect(onClose).toHaveBeenCalledTimes(2);
  });
});
