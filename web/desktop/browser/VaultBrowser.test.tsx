import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { useEffect } from 'react';
import { setImmediate as nextTurn } from 'node:timers';

import { wipeDEK } from '../../core/dataKey/holder';
import { useVault, VaultProvider } from '../../core/vault';
import { useFakeHost } from '../../test/fakeHost';
import { seedVaults, type SeedRow } from '../../test/seedVault';
import { credentialRow, documentRow, emergencyCardRow, makeVault, noteRow, recordRow } from '../../test/vaultFixture';
import { ThemeProvider } from '../theme/ThemeProvider';
import { dividerWidth } from './PaneDivider';
import { VaultBrowser } from './VaultBrowser';

jest.mock('../../core/host/ipc', () => jest.requireActual('../../test/fakeHost').fakeIpc);

const host = useFakeHost();
const vault = makeVault({ salt: new Uint8Array(32).fill(9), password: 'pw', name: 'Family' });
const PNG = new Uint8Array([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);

const rows: SeedRow[] = [
  { table: 'credentials', row: credentialRow(vault, { username: 'ann', password: 'hunter2', notes: 'Visa debit' }, { label: 'Bank' }) },
  { table: 'credentials', row: credentialRow(vault, { username: '', password: 'pw1' }, { label: 'Mail', category: 'email' }) },
  { table: 'credentials', row: credentialRow(vault, { username: 'zed' }, { label: 'Zoo' }) },
  { table: 'credentials', row: { ...credentialRow(vault, {}), label: 'Broken', encrypted_data: 'not sealed' } },
  { table: 'notes', row: noteRow(vault, 'From the bank', { title: 'Visa letter' }) },
  { table: 'notes', row: noteRow(vault, 'milk', { title: 'Shopping' }) },
  { table: 'documents', row: documentRow(vault, PNG, {}, { label: 'Passport', file_name: 'passport.png', file_type: 'image/png' }) },
  { table: 'emergency_cards', row: emergencyCardRow(vault, { fullName: 'Ann Example', bloodType: 'O+' }) },
  { table: 'records', row: recordRow(vault, 'seed_phrase', { words: 'abandon' }, { label: 'Wallet words' }) },
  { table: 'records', row: recordRow(vault, 'pet_care', { name: 'Rex', animal: 'Dog' }, { label: 'Rex' }) },
];

function Harness({ covered = false, onOpenSettings = () => {} }: { covered?: boolean; onOpenSettings?: () => void }) {
  const { isLoading, isLocked, unlockWithPassword } = useVault();
  useEffect(() => {
    if (!isLoading) void unlockWithPassword('pw');
    // Unlocks once; a lock later in a test stays locked.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [isLoading]);
  if (isLoading || isLocked) return <></>;
  return <VaultBrowser covered={covered} onOpenSettings={onOpenSettings} />;
}

// Icons are font glyphs in the private use area; the texts are read without them.
const iconless = (text: string | null) => (text ?? '').replace(/[\uE000-\uF8FF]/g, '');

const turn = () => act(() => new Promise<void>((resolve) => nextTurn(resolve)));
async function settle(check: () => boolean, what = 'the browser') {
  const start = Date.now();
  while (!check()) {
    if (Date.now() - start > 30_000) throw new Error(`${what} never settled`);
    await turn();
  }
}

function tree(props: { covered?: boolean; onOpenSettings?: () => void } = {}) {
  return (
    <ThemeProvider>
      <VaultProvider>
        <Harness {...props} />
      </VaultProvider>
    </ThemeProvider>
  );
}

async function mount(props: { covered?: boolean; onOpenSettings?: () => void } = {}) {
  await seedVaults([vault], rows);
  const view = render(tree(props));
  await settle(() => screen.queryByText(/^PASSWORDS · /) !== null && screen.queryAllByLabelText('Loading').length === 0);
  return { ...view, rerenderWith: (next: { covered?: boolean }) => view.rerender(tree({ ...props, ...next })) };
}

const heading = () => screen.getByText(/ · \d+$/).textContent;
const listRows = () =>
  [...document.querySelectorAll('[data-desktop-list] [role="list"] [role="button"]')].map((b) => b.getAttribute('aria-label'));
const selectedRow = () => document.querySelector('[data-desktop-list] [role="button"][aria-selected="true"]')?.getAttribute('aria-label');
const searchField = () => screen.getByLabelText('Search this vault. Shortcut: Control or Command F') as HTMLInputElement;
const search = (text: string) => fireEvent.change(searchField(), { target: { value: text } });
const sidebarRow = (name: RegExp) => within(screen.getByRole('list', { name: 'Kinds of items' })).getByRole('button', { name });

function menu(id: string) {
  act(() => {
    host.emit('desktop-menu', id);
  });
}

function key(init: KeyboardEventInit, target: Element = document.body) {
  const event = new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init });
  act(() => {
    target.dispatchEvent(event);
  });
  return event;
}

beforeEach(() => {
  host.handle('clipboard_write_secret', () => null);
  host.handle('clipboard_clear_if_ours', () => true);
  host.handle('print_page', () => null);
});

afterEach(() => {
  cleanup();
  wipeDEK();
  for (const root of document.querySelectorAll('.bd-print-root')) root.remove();
});

describe('VaultBrowser', () => {
  it('lists the sections with their counts, and a section only when it has items, and counts failed rows', async () => {
    await mount();
    const sidebar = within(screen.getByRole('list', { name: 'Kinds of items' }));
    expect(sidebar.getAllByRole('button').map((b) => b.getAttribute('aria-label'))).toEqual([
      'Passwords, 3',
      'Documents, 1',
      'Notes, 2',
      'Messages, 0',
      'Emergency card, 1',
      'Crypto recovery phrases, 1',
      'Pet care, 1',
    ]);
    expect(screen.getByRole('heading', { name: 'Family' })).toBeTruthy();
    expect(heading()).toBe('PASSWORDS · 3');
    expect(listRows()).toEqual(['Bank, ann', 'Mail, email', 'Zoo, zed']);
    expect(selectedRow()).toBe('Bank, ann');
    expect(iconless(screen.getByRole('alert').textContent)).toBe(
      "1 item: This item couldn't be opened. Everything else is fine. Import the backup again to retry.",
    );
    fireEvent.click(sidebarRow(/^Messages/));
    expect(screen.getByText('Nothing here yet. To add or change something, use your phone.')).toBeTruthy();
    expect(screen.getByText('Choose an item to see it here.')).toBeTruthy();
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('searches all sections as the user types, and never through secrets', async () => {
    await mount();
    search('   ');
    expect(heading()).toBe('PASSWORDS · 3');
    expect(screen.getByRole('alert')).toBeTruthy();

    search('bank  VISA');
    expect(heading()).toBe('SEARCH RESULTS · 2');
    expect(listRows()).toEqual(['Bank, ann', 'Visa letter, From the bank']);
    expect(document.querySelector('[role="list"][aria-label="Kinds of items"] [aria-selected="true"]')).toBeNull();
    expect(screen.queryByRole('alert')).toBeNull();

    search('hunter2');
    expect(screen.getByText('No matches for hunter2.')).toBeTruthy();
    search('abandon');
    expect(screen.getByText('No matches for abandon.')).toBeTruthy();

    search('rex');
    fireEvent.click(sidebarRow(/^Notes/));
    expect(searchField().value).toBe('');
    expect(heading()).toBe('NOTES · 2');
    expect(selectedRow()).toBe('Shopping, milk');
  });

  it('moves the selection with the arrow keys and stops at both ends', async () => {
    await mount();
    key({ key: 'ArrowUp' });
    expect(selectedRow()).toBe('Bank, ann');
    key({ key: 'ArrowDown' });
    key({ key: 'ArrowDown', shiftKey: true });
    expect(selectedRow()).toBe('Zoo, zed');
    key({ key: 'ArrowDown' });
    expect(selectedRow()).toBe('Zoo, zed');
    key({ key: 'ArrowDown', ctrlKey: true });
    key({ key: 'ArrowUp', altKey: true });
    expect(selectedRow()).toBe('Zoo, zed');
    search('o');
    expect(selectedRow()).toBe('Zoo, zed');
    search('visa');
    expect(selectedRow()).toBe('Bank, ann');
  });

  it('copies the user name and the password of a password item, and says so', async () => {
    await mount();
    key({ key: 'c', ctrlKey: true });
    await settle(() => screen.queryByText('Copied. Clears in 30s.') !== null);
    key({ key: 'C', ctrlKey: true, shiftKey: true });
    await turn();
    const copies = () => host.calls.filter((c) => c.cmd === 'clipboard_write_secret').map((c) => (c.args as { text: string }).text);
    expect(copies()).toEqual(['ann', 'hunter2']);

    // An empty user name copies nothing; a note has no user name.
    key({ key: 'ArrowDown' });
    key({ key: 'c', ctrlKey: true });
    fireEvent.click(sidebarRow(/^Notes/));
    menu('copy-username');
    await turn();
    expect(copies()).toEqual(['ann', 'hunter2']);

    host.failNext('clipboard_write_secret', 'The clipboard is not available');
    fireEvent.click(sidebarRow(/^Passwords/));
    menu('copy-password');
    await settle(() => screen.queryByText("Couldn't copy. Select the text and copy it yourself.") !== null);
  });

  it('prints only after the confirmation, and never a recovery phrase', async () => {
    await mount();
    key({ key: 'p', ctrlKey: true });
    expect(screen.getByText('Printing makes a paper copy anyone can read. Print anyway?')).toBeTruthy();
    fireEvent.click(within(screen.getByRole('alertdialog')).getByRole('button', { name: 'Cancel' }));
    expect(document.querySelector('.bd-print-root')).toBeNull();

    menu('print');
    search('bank visa');
    // Escape belongs to the dialog: it cancels and leaves the search alone.
    key({ key: 'Escape' });
    expect(screen.queryByText(/Print anyway\?/)).toBeNull();
    expect(searchField().value).toBe('bank visa');

    key({ key: 'p', ctrlKey: true });
    fireEvent.click(screen.getByRole('button', { name: 'Print anyway' }));
    await settle(() => host.calls.some((c) => c.cmd === 'print_page'));
    expect(document.querySelector('.bd-print-root h1')?.textContent).toBe('Bank');

    fireEvent.click(sidebarRow(/^Crypto recovery phrases/));
    key({ key: 'p', ctrlKey: true });
    menu('print');
    expect(screen.queryByText(/Print anyway\?/)).toBeNull();
  });

  it('shows and hides the shortcut list, and Escape closes it before it clears the search', async () => {
    await mount();
    search('zoo');
    key({ key: '/', ctrlKey: true });
    expect(screen.getByRole('dialog', { name: 'Keyboard shortcuts' })).toBeTruthy();
    key({ key: '?', ctrlKey: true, shiftKey: true });
    expect(screen.queryByRole('dialog', { name: 'Keyboard shortcuts' })).toBeNull();
    menu('shortcuts');
    menu('shortcuts');
    expect(screen.getByRole('dialog', { name: 'Keyboard shortcuts' })).toBeTruthy();
    key({ key: 'Escape' });
    expect(screen.queryByRole('dialog', { name: 'Keyboard shortcuts' })).toBeNull();
    expect(searchField().value).toBe('zoo');
    key({ key: 'Escape' });
    expect(searchField().value).toBe('');
  });

  it('opens a document from the keyboard and closes it with Escape', async () => {
    Object.assign(URL, { createObjectURL: jest.fn(() => 'blob:test/1'), revokeObjectURL: jest.fn() });
    await mount();
    key({ key: 'Enter' });
    expect(screen.queryByRole('dialog')).toBeNull();
    fireEvent.click(sidebarRow(/^Documents/));
    key({ key: 'Enter' }, searchField());
    await settle(() => screen.queryByRole('dialog', { name: 'passport.png' }) !== null);
    // Arrows do not move the selection behind the viewer.
    key({ key: 'ArrowDown' });
    key({ key: 'Escape' });
    expect(screen.queryByRole('dialog', { name: 'passport.png' })).toBeNull();
  });

  it('focuses the search field from the shortcut and the menu', async () => {
    await mount();
    key({ key: 'f', ctrlKey: true });
    expect(document.activeElement).toBe(searchField());
    searchField().blur();
    menu('search');
    expect(document.activeElement).toBe(searchField());
  });

  it('while covered, takes no shortcut and no menu action but the lock', async () => {
    const onOpenSettings = jest.fn();
    const { rerenderWith } = await mount({ onOpenSettings });
    key({ key: ',', ctrlKey: true });
    expect(onOpenSettings).toHaveBeenCalledTimes(1);
    rerenderWith({ covered: true });
    key({ key: ',', ctrlKey: true });
    key({ key: 'ArrowDown' });
    key({ key: 'l', ctrlKey: true });
    menu('copy-password');
    menu('shortcuts');
    await turn();
    expect(onOpenSettings).toHaveBeenCalledTimes(1);
    expect(selectedRow()).toBe('Bank, ann');
    expect(host.calls.some((c) => c.cmd === 'clipboard_write_secret')).toBe(false);
    expect(screen.queryByRole('dialog')).toBeNull();
    menu('lock');
    await settle(() => screen.queryByText(/^PASSWORDS/) === null, 'the lock');
  });

  it('locks from the sidebar button', async () => {
    await mount();
    fireEvent.click(screen.getByRole('button', { name: 'Lock. Shortcut: Control or Command L' }));
    await settle(() => screen.queryByText(/^PASSWORDS/) === null, 'the lock');
  });
});

describe('pane dividers', () => {
  it.each([
    [232, -500, 180, 320, 180],
    [232, 500, 180, 320, 320],
    [340, 10.6, 260, 520, 351],
  ])('from %s moved by %s within %s..%s gives %s', (start, moved, min, max, width) => {
    expect(dividerWidth(start, moved, min, max)).toBe(width);
  });

  it('resizes the sidebar by a drag, within its limits', async () => {
    await mount();
    const divider = screen.getAllByTestId('pane-divider')[0] as HTMLElement;
    const sidebar = screen.getByRole('heading', { name: 'Family' }).closest('[style*="width: "]') as HTMLElement;
    const drag = (from: number, to: number) =>
      act(() => {
        divider.dispatchEvent(new MouseEvent('pointerdown', { clientX: from, button: 0, bubbles: true }));
        window.dispatchEvent(new MouseEvent('pointermove', { clientX: to }));
        window.dispatchEvent(new MouseEvent('pointerup'));
        // Moves after the button is up change nothing.
        window.dispatchEvent(new MouseEvent('pointermove', { clientX: to + 50 }));
      });
    expect(sidebar.style.width).toBe('232px');
    drag(232, 250);
    expect(sidebar.style.width).toBe('250px');
    drag(250, 0);
    expect(sidebar.style.width).toBe('180px');
    drag(180, 900);
    expect(sidebar.style.width).toBe('320px');
  });
});
