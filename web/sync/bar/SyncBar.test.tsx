import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';

import { ThemeProvider } from '../../desktop/theme/ThemeProvider';
import { EnvelopeError, type SyncEnvelope } from '../engine/envelope';
import type { DesktopSyncOutcome } from '../folder';
import { agoText, agoTextChangesIn } from './agoText';
import { LAST_OUTCOME_PREFIX } from './lastOutcome';
import { StaleBanner } from './StaleBanner';
import { SyncBar } from './SyncBar';

// The bar's behaviour is the point here: the folder operations and the stored state are stand-ins.
const mockRun = jest.fn<Promise<DesktopSyncOutcome>, [string]>();
const mockLink = jest.fn();
const mockAdopt = jest.fn();
const mockState = jest.fn();
const mockCopyInfo = jest.fn();
jest.mock('../folder', () => ({
  runDesktopSync: (id: string) => mockRun(id),
  linkDesktopFolder: (id: string) => mockLink(id),
  adoptNewPassword: (...args: unknown[]) => mockAdopt(...args),
}));
jest.mock('../engine/store', () => ({ ...jest.requireActual('../engine/store'), getSyncVault: (id: string) => mockState(id) }));
jest.mock('../../core/backup/desktopImport', () => ({
  ...jest.requireActual('../../core/backup/desktopImport'),
  desktopCopyInfo: (id: string) => mockCopyInfo(id),
}));

const VAULT = 'a1b2c3d4-0000-4000-8000-000000000001';
const MINUTE = 60_000;
const HOUR = 60 * MINUTE;
const DAY = 24 * HOUR;
const ENVELOPE = { counter: 2 } as SyncEnvelope;
const ok = (changed: number, waiting = 0): DesktopSyncOutcome => ({ ok: true, changed, waiting });
const problem = (kind: NonNullable<DesktopSyncOutcome['problem']>): DesktopSyncOutcome => ({ ok: false, problem: kind, changed: 0, waiting: 0 });
const linkedState = { enabled: true, folderToken: '/home/ann/Cloud' };
const unlinkedState = { enabled: false, folderToken: null };

let onChanged: jest.Mock;
beforeEach(() => {
  localStorage.clear();
  onChanged = jest.fn();
  mockRun.mockReset();
  mockLink.mockReset();
  mockAdopt.mockReset();
  mockState.mockReset().mockResolvedValue(linkedState);
  mockCopyInfo.mockReset().mockResolvedValue(null);
});
afterEach(cleanup);

function show(props: { vaultId?: string } = {}) {
  return render(
    <ThemeProvider>
      <SyncBar vaultId={props.vaultId ?? VAULT} onChanged={onChanged} />
    </ThemeProvider>,
  );
}

const button = (name: string) => screen.getByRole('button', { name });
const syncButton = () => button('Sync');
const disabled = (element: HTMLElement) => element.getAttribute('aria-disabled') === 'true';
const mainLine = () => document.querySelector('[data-testid="sync-bar"] [aria-live], [data-testid="sync-bar"] [role="alert"]')?.textContent;

async function shownWith(first: DesktopSyncOutcome) {
  mockRun.mockResolvedValueOnce(first);
  show();
  await waitFor(() => expect(mockRun).toHaveBeenCalled());
  await waitFor(() => expect(screen.queryByText('Syncing…')).toBeNull());
}

async function press(name: string, outcome?: DesktopSyncOutcome) {
  if (outcome) mockRun.mockResolvedValueOnce(outcome);
  fireEvent.click(button(name));
  await waitFor(() => expect(screen.queryByText('Syncing…')).toBeNull());
}

describe('agoText', () => {
  it.each([
    [59_000, 'just now'],
    [MINUTE, '1 minute ago'],
    [59 * MINUTE, '59 minutes ago'],
    [HOUR, '1 hour ago'],
    [23 * HOUR + 59 * MINUTE, '23 hours ago'],
    [DAY, 'yesterday'],
    [47 * HOUR, 'yesterday'],
    [2 * DAY, '2 days ago'],
  ])('%i ms ago reads "%s"', (age, text) => {
    expect(agoText(1_700_000_000_000 - age, 1_700_000_000_000)).toBe(text);
  });

  it.each([
    [0, MINUTE],
    [59_000, 1_000],
    [MINUTE, MINUTE],
    [59 * MINUTE + 30_000, 30_000],
    [HOUR, HOUR],
    [23 * HOUR + 59 * MINUTE, MINUTE],
    [DAY + 1, DAY - 1],
    [-5_000, MINUTE + 5_000],
  ])('%i ms ago, the words change %i ms later and not before', (age, wait) => {
    const now = 1_700_000_000_000;
    const at = now - age;
    expect(agoTextChangesIn(at, now)).toBe(wait);
    expect(agoText(at, now + wait - 1)).toBe(agoText(at, now));
    expect(agoText(at, now + wait)).not.toBe(agoText(at, now));
  });
});

describe('the linked sync bar', () => {
  it('runs when shown, tells what changed and what is still coming, and has the browser reload once', async () => {
    await shownWith(ok(1, 3));
    expect(mockRun).toHaveBeenCalledWith(VAULT);
    expect(mainLine()).toBe('Updated just now, 1 item changed. 3 items are still downloading and will come with the next Sync.');
    expect(screen.getByText('This is a read-only copy. Change things on your phone, then press Sync.')).toBeTruthy();
    expect(onChanged).toHaveBeenCalledTimes(1);
    expect(JSON.parse(localStorage.getItem(`${LAST_OUTCOME_PREFIX}${VAULT}`) ?? 'null')).toMatchObject({ changed: 1, waiting: 3 });

    await press('Sync', ok(0));
    expect(mainLine()).toBe('Updated just now, nothing changed.');
    expect(onChanged).toHaveBeenCalledTimes(1);
  });

  it('starts from the stored outcome, and a "locked" outcome leaves the text as it was', async () => {
    localStorage.setItem(`${LAST_OUTCOME_PREFIX}${VAULT}`, JSON.stringify({ at: Date.now() - 2 * HOUR, changed: 4, waiting: 0 }));
    await shownWith(problem('locked'));
    expect(mainLine()).toBe('Updated 2 hours ago, 4 items changed.');
    expect(onChanged).not.toHaveBeenCalled();
  });

  it('reads the age again only when its words change, and keeps no clock before a run ended well', async () => {
    jest.useFakeTimers({ now: 1_700_000_000_000 });
    try {
      await shownWith(problem('locked'));
      expect(mainLine()).toBe('Not synced yet.');
      expect(jest.getTimerCount()).toBe(0);

      await press('Sync', ok(1));
      const { at } = JSON.parse(localStorage.getItem(`${LAST_OUTCOME_PREFIX}${VAULT}`) ?? 'null');
      // The age when the bar's one timer next comes due, and what the bar reads then.
      const next = () => {
        act(() => void jest.advanceTimersToNextTimer());
        return [Date.now() - at, mainLine()];
      };
      expect(mainLine()).toBe('Updated just now, 1 item changed.');
      expect(jest.getTimerCount()).toBe(1);
      expect(next()).toEqual([MINUTE, 'Updated 1 minute ago, 1 item changed.']);
      expect(next()).toEqual([2 * MINUTE, 'Updated 2 minutes ago, 1 item changed.']);
      for (let minutes = 3; minutes < 60; minutes++) next();
      expect(next()).toEqual([HOUR, 'Updated 1 hour ago, 1 item changed.']);
      expect(next()).toEqual([2 * HOUR, 'Updated 2 hours ago, 1 item changed.']);
      expect(jest.getTimerCount()).toBe(1);
    } finally {
      jest.useRealTimers();
    }
  });

  it('shows "Not synced yet." before any run ended well', async () => {
    await shownWith(problem('locked'));
    expect(mainLine()).toBe('Not synced yet.');
  });

  it.each([
    ['folder_missing', 'Folder not found. If you moved or renamed it, choose it again.', true],
    ['no_access', "Bryndlemar can't open this folder any more. Choose it again.", true],
    ['waiting_files', "Waiting for files. Your cloud app is still bringing this vault's files to this computer.", false],
    ['folder_changed', "This vault's files aren't in the folder any more. Check that your cloud app is installed and signed in. Nothing here was deleted.", false],
    ['needs_update', 'The sync folder needs a newer Bryndlemar. Update the desktop app first.', false],
    ['tampered', "The files in the folder weren't made by your phone, so nothing here was changed.", false],
    ['failed', "Sync didn't finish. Nothing here changed. Try again.", false],
  ] as const)('%s shows its text as an alert; "Choose the folder again" only after a lost folder', async (kind, text, chooseAgain) => {
    await shownWith(problem(kind));
    expect(screen.getByRole('alert').textContent).toBe(text);
    expect(screen.queryByRole('button', { name: 'Choose the folder again' }) !== null).toBe(chooseAgain);
    if (!chooseAgain) return;
    mockLink.mockResolvedValueOnce({ status: 'linked', outcome: ok(2) });
    await press('Choose the folder again');
    expect(mainLine()).toBe('Updated just now, 2 items changed.');
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('asks for a master password changed on the phone, keeps asking after a wrong one, and syncs after the right one', async () => {
    await shownWith({ ...problem('password_changed'), passwordChanged: ENVELOPE });
    expect(screen.getByText('Your master password was changed on your phone. Type the new one to keep syncing.')).toBeTruthy();
    expect(disabled(syncButton())).toBe(true);
    const field = screen.getByLabelText('New master password') as HTMLInputElement;
    await waitFor(() => expect(document.activeElement).toBe(field));
    expect(disabled(button('Use new password'))).toBe(true);

    mockAdopt.mockRejectedValueOnce(new EnvelopeError('wrong_password', 'That password did not open this vault'));
    fireEvent.change(field, { target: { value: 'guess' } });
    await press('Use new password');
    expect(screen.getByRole('alert').textContent).toBe("That password didn't open this vault.");
    expect(screen.getByLabelText('New master password')).toBeTruthy();
    expect(mockAdopt).toHaveBeenCalledWith(VAULT, ENVELOPE, 'guess');

    mockAdopt.mockResolvedValueOnce(undefined);
    mockRun.mockResolvedValueOnce(ok(1));
    fireEvent.change(screen.getByLabelText('New master password'), { target: { value: 'new one' } });
    fireEvent.keyDown(screen.getByLabelText('New master password'), { key: 'Enter', code: 'Enter', keyCode: 13 });
    await waitFor(() => expect(screen.queryByLabelText('New master password')).toBeNull());
    await waitFor(() => expect(mainLine()).toBe('Updated just now, 1 item changed.'));
    expect(disabled(syncButton())).toBe(false);
  });
});

describe('the unlinked sync bar', () => {
  beforeEach(() => mockState.mockResolvedValue(unlinkedState));

  it('links a folder: says when it lacks this vault, and follows it once linked', async () => {
    show();
    await screen.findByRole('button', { name: 'Sync from a folder…' });
    expect(mockRun).not.toHaveBeenCalled();
    mockLink.mockResolvedValueOnce({ status: 'not_here' });
    await press('Sync from a folder…');
    expect(screen.getByRole('alert').textContent).toBe(
      "This folder doesn't have this vault. On your phone, turn on Sync for it with this folder, then try again.",
    );
    mockLink.mockResolvedValueOnce({ status: 'needs_update' });
    await press('Sync from a folder…');
    expect(screen.getByRole('alert').textContent).toBe('The sync folder needs a newer Bryndlemar. Update the desktop app first.');
    mockLink.mockRejectedValueOnce(new Error('busy'));
    await press('Sync from a folder…');
    expect(screen.getByRole('alert').textContent).toBe("Sync didn't finish. Nothing here changed. Try again.");

    mockLink.mockResolvedValueOnce({ status: 'linked', outcome: ok(5) });
    await press('Sync from a folder…');
    expect(mainLine()).toBe('Updated just now, 5 items changed.');
    expect(screen.queryByRole('button', { name: 'Sync from a folder…' })).toBeNull();
    expect(onChanged).toHaveBeenCalledTimes(1);
  });

  it('goes back to the unlinked form after "not_set_up"', async () => {
    mockState.mockResolvedValue(linkedState);
    mockRun.mockResolvedValueOnce(problem('not_set_up'));
    show();
    await screen.findByRole('button', { name: 'Sync from a folder…' });
    expect(screen.queryByRole('button', { name: 'Sync' })).toBeNull();
  });
});

describe('the stale banner', () => {
  const NOW = Date.parse('2025-03-20T12:00:00Z');
  const made = (age: number) => ({ backupCreatedAt: new Date(NOW - age).toISOString(), importedAt: new Date(NOW).toISOString() });
  const banner = () => screen.queryByText(/^This copy is from/);

  it('shows from 8 days, not at 7 days and 23 hours, and never without a backup behind the copy', async () => {
    mockCopyInfo.mockResolvedValue(made(8 * DAY));
    const view = render(
      <ThemeProvider>
        <StaleBanner vaultId={VAULT} now={NOW} />
      </ThemeProvider>,
    );
    await screen.findByRole('alert');
    expect(banner()?.textContent).toBe('This copy is from 8 days ago. To see recent changes, import a new backup from your phone.');
    mockCopyInfo.mockResolvedValue(made(7 * DAY + 23 * HOUR));
    view.rerender(
      <ThemeProvider>
        <StaleBanner vaultId={VAULT} now={NOW + 1} />
      </ThemeProvider>,
    );
    await waitFor(() => expect(mockCopyInfo).toHaveBeenCalledTimes(2));
    await act(async () => {});
    expect(banner()).toBeNull();
    mockCopyInfo.mockResolvedValue(null);
    view.rerender(
      <ThemeProvider>
        <StaleBanner vaultId="another" now={NOW} />
      </ThemeProvider>,
    );
    await waitFor(() => expect(mockCopyInfo).toHaveBeenCalledWith('another'));
    expect(banner()).toBeNull();
  });

  it('is part of the unlinked bar only', async () => {
    mockCopyInfo.mockResolvedValue(made(30 * DAY));
    mockState.mockResolvedValue(unlinkedState);
    show();
    expect(await screen.findByText(/^This copy is from \d+ days ago/)).toBeTruthy();
    cleanup();
    mockState.mockResolvedValue(linkedState);
    await shownWith(ok(0));
    expect(banner()).toBeNull();
    expect(mockCopyInfo).toHaveBeenCalledTimes(1);
  });
});
