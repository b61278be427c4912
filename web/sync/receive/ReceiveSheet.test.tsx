import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { setImmediate as nextTurn } from 'node:timers';

import { isDesktopAutoLockHeld } from '../../desktop/lock/autoLockHold';
import { ThemeProvider } from '../../desktop/theme/ThemeProvider';
import { useFakeHost } from '../../test/fakeHost';
import { makeBackup } from '../../test/phoneBackups';
import { ReceiveSheet, type ReceiveSheetProps } from './ReceiveSheet';
import type { TransferState } from './transferClient';

jest.mock('../../core/host/ipc', () => jest.requireActual('../../test/fakeHost').fakeIpc);
jest.setTimeout(60_000);

const host = useFakeHost();
const CODE = 'bryndlemar-transfer:1:AAAAAAAB';
const KEY = 'the passphrase the phone chose';
const TEXT = {
  intro: /^Keep your phone and this computer on the same Wi-Fi\./,
  cantReach: /^Phone can't connect\?/,
  noNetwork: "This computer isn't connected to a network. Connect it to the same Wi-Fi as your phone, then try again.",
  resumable: 'The connection dropped. Make a new code and scan it with your phone. It picks up where it stopped.',
  failed: "The vault didn't arrive intact, so nothing on this computer changed. Try again.",
};

async function settle(check: () => boolean): Promise<void> {
  const start = Date.now();
  do {
    if (Date.now() - start > 45_000) throw new Error('The sheet never settled');
    await act(() => new Promise<void>((resolve) => nextTurn(resolve)));
  } while (!check());
}

const shows = (text: string | RegExp) => () => screen.queryByText(text) !== null;
// The scrim is a button labelled "Close" too; the sheet's own buttons come after it.
const button = (name: string) => screen.getAllByRole('button', { name }).at(-1) as HTMLElement;
const hasButton = (name: string) => screen.queryAllByRole('button', { name }).length > 0;
const commands = () => host.calls.map((call) => call.cmd).filter((cmd) => cmd.startsWith('transfer_'));
const waiting = (code = CODE, expiresAt = Date.now() + 180_000): TransferState => ({ phase: 'waiting', code, expiresAt });
const emit = (state: TransferState) =>
  act(async () => {
    host.emit('desktop-transfer', state);
    await new Promise<void>((resolve) => nextTurn(resolve));
  });

// The host's receiver: every command answers as the host does; tests add events and failures.
function receiver() {
  host.handle('transfer_start', () => waiting());
  for (const cmd of ['transfer_confirm', 'transfer_cancel', 'transfer_finish']) host.handle(cmd, () => null);
}

function mount(props: Partial<ReceiveSheetProps> = {}) {
  let closes = 0;
  const imported: string[] = [];
  let current: ReceiveSheetProps = {
    locked: false,
    onImported: (id) => {
      imported.push(id);
    },
    onClose: () => {
      closes += 1;
    },
    ...props,
  };
  const view = render(
    <ThemeProvider>
      <ReceiveSheet {...current} />
    </ThemeProvider>,
  );
  return {
    closed: () => closes,
    imported,
    rerender(changes: Partial<ReceiveSheetProps>) {
      current = { ...current, ...changes };
      view.rerender(
        <ThemeProvider>
          <ReceiveSheet {...current} />
        </ThemeProvider>,
      );
    },
    unmount: () => view.unmount(),
  };
}

async function showCode() {
  fireEvent.click(button('Show the code'));
  await settle(shows('Scan this with your phone'));
}

beforeEach(receiver);
afterEach(() => {
  cleanup();
  jest.useRealTimers();
});

test('the intro, the code with its countdown, the number, progress and the checking step', async () => {
  mount();
  expect(screen.getByRole('dialog').getAttribute('aria-modal')).toBe('true');
  expect(screen.getByRole('heading', { name: 'Receive from your phone' })).toBeTruthy();
  expect(screen.getByText(TEXT.intro)).toBeTruthy();
  expect(commands()).toEqual([]);
  expect(isDesktopAutoLockHeld()).toBe(false);

  await showCode();
  const qr = screen.getByRole('img', { name: 'Transfer code for your phone to scan' });
  expect(qr.querySelector('svg')?.getAttribute('viewBox')).toMatch(/^0 0 (\d+) \1$/);
  expect(screen.getByText(/^This code works for (3:00|2:59)$/)).toBeTruthy();
  expect(isDesktopAutoLockHeld()).toBe(true);

  await emit({ phase: 'confirm', number: '042917', confirmedHere: false });
  expect(screen.getByText('Do your phone and this computer both show 042 917?')).toBeTruthy();
  expect(screen.getByLabelText('0 4 2 9 1 7').textContent).toBe('042 917');
  fireEvent.click(button('They match'));
  await settle(() => commands().includes('transfer_confirm'));
  await emit({ phase: 'confirm', number: '042917', confirmedHere: true });
  expect(screen.getByText('Waiting for your phone…')).toBeTruthy();
  expect(hasButton('They match')).toBe(false);
  expect(hasButton("They don't match")).toBe(true);

  await emit({ phase: 'preparing' });
  expect(screen.getByRole('progressbar', { name: 'Your phone is getting the vault ready…' }).getAttribute('aria-valuenow')).toBe('0');
  await emit({ phase: 'transferring', done: 0, total: 0, resumed: false, restarted: true });
  expect(screen.getByText("Your vault changed since the last try, so it's starting again.")).toBeTruthy();
  expect(screen.getByText('Receiving your vault… 0%')).toBeTruthy();
  await emit({ phase: 'transferring', done: 512, total: 1024, resumed: true, restarted: false });
  expect(screen.getByRole('progressbar', { name: 'Picking up where it stopped… 50%' }).getAttribute('aria-valuenow')).toBe('50');
  expect(hasButton('Cancel')).toBe(true);

  // The copy is asked for once however many "received" events come; the host's answer is held.
  const release = host.pause('transfer_open_received');
  host.failNext('transfer_open_received', 'failed');
  await emit({ phase: 'received' });
  await emit({ phase: 'received' });
  await emit({ phase: 'received' });
  expect(screen.getByRole('progressbar', { name: 'Your vault is here. Checking it…' }).getAttribute('aria-valuenow')).toBe('100');
  expect(hasButton('Cancel')).toBe(false);
  expect(commands().filter((cmd) => cmd === 'transfer_open_received')).toHaveLength(1);
  release();
  // It failed: nothing arrived intact, in the danger colour, and the receiver is cancelled on close.
  await settle(shows(TEXT.failed));
  expect(commands().filter((cmd) => cmd === 'transfer_open_received')).toHaveLength(1);
  expect(isDesktopAutoLockHeld()).toBe(false);
});

test('an event that comes before transfer_start answers wins over the answer', async () => {
  const release = host.pause('transfer_start');
  mount();
  fireEvent.click(button('Show the code'));
  await settle(() => commands().includes('transfer_start'));
  expect(button('Getting the code ready…').getAttribute('aria-disabled')).toBe('true');
  await emit({ phase: 'confirm', number: '123456', confirmedHere: false });
  release();
  await settle(() => true);
  await act(() => new Promise<void>((resolve) => setTimeout(resolve, 20)));
  expect(screen.getByText('Do your phone and this computer both show 123 456?')).toBeTruthy();
  expect(screen.queryByText('Scan this with your phone')).toBeNull();
});

test('the network hint joins after 20 s and starts again with a new code', async () => {
  jest.useFakeTimers({ doNotFake: ['setImmediate', 'nextTick', 'queueMicrotask'] });
  mount();
  await showCode();
  act(() => jest.advanceTimersByTime(19_000));
  expect(screen.queryByText(TEXT.cantReach)).toBeNull();
  expect(screen.getByText('This code works for 2:41')).toBeTruthy();
  act(() => jest.advanceTimersByTime(1_000));
  expect(screen.getByText(TEXT.cantReach)).toBeTruthy();

  await emit(waiting('bryndlemar-transfer:1:AAAAAAAC'));
  expect(screen.queryByText(TEXT.cantReach)).toBeNull();
  act(() => jest.advanceTimersByTime(19_000));
  expect(screen.queryByText(TEXT.cantReach)).toBeNull();
  act(() => jest.advanceTimersByTime(1_000));
  expect(screen.getByText(TEXT.cantReach)).toBeTruthy();
});

test('the received copy goes to the import sheet; closing it finishes "cancelled" and never cancels', async () => {
  const backup = makeBackup({ version: 4, seed: 5, passphrase: KEY });
  host.handle('transfer_open_received', () => {
    const info = host.pickFile(new Uint8Array(backup.bytes), 'incoming.bryndlemar', 'transfer-incoming');
    return { key: KEY, vaultId: backup.expected.vaultId, size: info.size };
  });
  const sheet = mount();
  await showCode();
  await emit({ phase: 'received' });
  await settle(() => screen.queryByTestId('import-sheet') !== null && screen.queryByText('Sent from your phone') !== null);
  expect(screen.getByRole('heading', { name: 'Receive from your phone' })).toBeTruthy();
  expect(screen.queryByTestId('receive-sheet')).toBeNull();
  // A late event of the session cannot replace the import sheet.
  await emit({ phase: 'failed', reason: 'closed', canResume: false });
  await settle(() => hasButton('Import'));
  expect(isDesktopAutoLockHeld()).toBe(true);

  fireEvent.click(button('Cancel'));
  await settle(() => sheet.closed() === 1);
  sheet.unmount();
  await settle(() => commands().includes('transfer_finish'));
  expect(host.calls.filter((call) => call.cmd === 'transfer_finish').map((call) => call.args)).toEqual([{ outcome: 'cancelled' }]);
  expect(commands()).not.toContain('transfer_cancel');
  expect(isDesktopAutoLockHeld()).toBe(false);
});

test('Escape during the comparison cancels the receiver and closes', async () => {
  const sheet = mount();
  await showCode();
  await emit({ phase: 'confirm', number: '000001', confirmedHere: false });
  // A click beside the sheet does nothing while a session runs.
  fireEvent.click(screen.getByTestId('receive-sheet-scrim'));
  expect(sheet.closed()).toBe(0);
  fireEvent.keyDown(window, { key: 'Escape' });
  await settle(() => sheet.closed() === 1);
  sheet.unmount();
  await settle(() => commands().includes('transfer_cancel'));
  expect(commands().filter((cmd) => cmd === 'transfer_cancel')).toHaveLength(1);
});

test("\"They don't match\" cancels the receiver and says that nothing came and what to do", async () => {
  const sheet = mount();
  await showCode();
  await emit({ phase: 'confirm', number: '000001', confirmedHere: false });
  fireEvent.click(button("They don't match"));
  await settle(() => commands().includes('transfer_cancel'));
  expect(screen.getByRole('alert').textContent).toMatch(/^Nothing was received: the numbers didn't match.* Make a new code/);
  // The ended session's last state does not cover the answer.
  await emit({ phase: 'failed', reason: 'cancelled', canResume: false });
  expect(screen.getByRole('alert').textContent).toMatch(/^Nothing was received/);
  expect(sheet.closed()).toBe(0);
  fireEvent.click(button('Make a new code'));
  await settle(shows('Scan this with your phone'));
  fireEvent.click(button('Cancel'));
  await settle(() => sheet.closed() === 1);
  expect(commands().filter((cmd) => cmd === 'transfer_cancel')).toHaveLength(2);
});

test('failures: the resumable one in the normal colour, a new code, no network, and a click beside the sheet', async () => {
  const sheet = mount();
  await showCode();
  await emit({ phase: 'failed', reason: 'closed', canResume: true });
  const resumable = screen.getByRole('alert');
  expect(resumable.textContent).toBe(TEXT.resumable);
  const normal = getComputedStyle(resumable).color;
  expect(isDesktopAutoLockHeld()).toBe(false);

  await emit({ phase: 'failed', reason: 'protocol', canResume: false });
  expect(screen.getByRole('alert').textContent).toBe(TEXT.failed);
  expect(getComputedStyle(screen.getByRole('alert')).color).not.toBe(normal);

  host.failNext('transfer_start', 'no-network');
  fireEvent.click(button('Make a new code'));
  await settle(shows(TEXT.noNetwork));
  fireEvent.click(button('Make a new code'));
  await settle(shows('Scan this with your phone'));
  expect(commands().filter((cmd) => cmd === 'transfer_start')).toHaveLength(3);

  await emit({ phase: 'failed', reason: 'expired', canResume: false });
  fireEvent.click(screen.getByTestId('receive-sheet-scrim'));
  await settle(() => sheet.closed() === 1);
});

test('a lock before the hand-over cancels the receiver and closes the sheet', async () => {
  const sheet = mount();
  await showCode();
  sheet.rerender({ locked: true });
  await settle(() => sheet.closed() === 1 && commands().includes('transfer_cancel'));
});
