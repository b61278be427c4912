import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';

import { ThemeProvider } from '../../desktop/theme/ThemeProvider';
import { PhoneSyncSheet } from './PhoneSyncSheet';
import type { DirectSyncState } from './protocol';
import type { DirectSyncSession } from './session';

jest.mock('../../core/host/ipc', () => jest.requireActual('../../test/fakeHost').fakeIpc);

// A session the test moves from state to state.
function fakeSession() {
  const listeners = new Set<(state: DirectSyncState) => void>();
  const session = {
    state: { phase: 'starting' } as DirectSyncState,
    cancelled: 0,
    subscribe(listener: (state: DirectSyncState) => void) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    cancel() {
      session.cancelled += 1;
      session.emit({ phase: 'failed', reason: 'cancelled' });
    },
    emit(state: DirectSyncState) {
      if (session.state.phase === 'done' || session.state.phase === 'failed') return;
      session.state = state;
      act(() => listeners.forEach((listener) => listener(state)));
    },
  };
  return session;
}

function renderSheet(props: { locked?: boolean } = {}) {
  const sessions: ReturnType<typeof fakeSession>[] = [];
  const start = jest.fn(() => {
    const session = fakeSession();
    sessions.push(session);
    return session as unknown as DirectSyncSession;
  });
  const onResult = jest.fn();
  const onClose = jest.fn();
  const view = (locked: boolean) => (
    <ThemeProvider>
      <PhoneSyncSheet vaultId="vault-1" locked={locked} onResult={onResult} onClose={onClose} start={start} />
    </ThemeProvider>
  );
  const result = render(view(props.locked ?? false));
  return { sessions, start, onResult, onClose, rerender: (locked: boolean) => result.rerender(view(locked)) };
}

const button = (name: string) => screen.getAllByRole('button', { name }).at(-1) as HTMLElement;
const CODE = 'bryndlemar-sync:1:AAAAAAAB';

afterEach(cleanup);

describe('the phone sync sheet', () => {
  it('shows the code to scan, then the phone by name and its files, then what came across, reported once', () => {
    const { sessions, start, onResult, onClose } = renderSheet();
    expect(screen.getByText(/^Your phone sends this computer what's changed/)).toBeTruthy();
    fireEvent.click(button('Show the code'));
    expect(start).toHaveBeenCalledWith('vault-1');
    const session = sessions[0] as ReturnType<typeof fakeSession>;
    expect(screen.getByText('Getting the code ready\u2026')).toBeTruthy();

    session.emit({ phase: 'waiting', code: CODE, expiresAt: Date.now() + 180_000 });
    expect(screen.getByText('Scan this with your phone')).toBeTruthy();
    expect(screen.getByRole('img', { name: 'Sync code for your phone to scan' })).toBeTruthy();
    expect(screen.getByText('This code works for 3:00')).toBeTruthy();

    session.emit({ phase: 'connecting' });
    expect(screen.getByText('Connecting\u2026')).toBeTruthy();
    session.emit({ phase: 'syncing', files: 0 });
    expect(screen.getByText('Getting changes\u2026')).toBeTruthy();
    session.emit({ phase: 'syncing', files: 2, peerName: 'Pixel 8' });
    expect(screen.getByText('Getting changes from Pixel 8\u2026')).toBeTruthy();
    expect(screen.getByText('2 files received')).toBeTruthy();

    session.emit({ phase: 'done', outcome: { peerName: 'Pixel 8', applied: 3, conflictCopies: 0, waiting: 1 } });
    expect(screen.getByRole('alert').textContent).toBe('3 changes from Pixel 8.');
    expect(screen.getByText("One item didn't come across this time. Sync again to bring it.")).toBeTruthy();
    expect(onResult.mock.calls).toEqual([[{ ok: true, changed: 3, waiting: 1 }]]);
    fireEvent.click(button('Done'));
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(session.cancelled).toBe(0);
  });

  it('tells a sync that changed nothing and a master password changed on the phone', () => {
    const { sessions, onResult } = renderSheet();
    fireEvent.click(button('Show the code'));
    const envelope = { counter: 3 } as never;
    (sessions[0] as ReturnType<typeof fakeSession>).emit({ phase: 'done', outcome: { peerName: 'Pixel', applied: 0, conflictCopies: 0, waiting: 0, passwordChanged: envelope } });
    expect(screen.getByRole('alert').textContent).toBe('Already up to date with Pixel.');
    expect(screen.getByText('Your master password was changed on your phone. Type the new one in the Sync bar to finish.')).toBeTruthy();
    expect(onResult.mock.calls).toEqual([[{ ok: false, problem: 'password_changed', changed: 0, waiting: 0, passwordChanged: envelope }]]);
  });

  it.each([
    ['other-vault', "Your phone doesn't have this vault open. Open the same vault on your phone, then try again."],
    ['peer-needs-update', 'Your phone needs a newer Bryndlemar. Update the app on your phone, then try again.'],
    ['unreachable', "Sync didn't finish. Sync again to bring anything that didn't come across."],
  ] as const)('shows the text of a failure "%s" and starts afresh on Sync again', (reason, message) => {
    const { sessions, start, onResult } = renderSheet();
    fireEvent.click(button('Show the code'));
    (sessions[0] as ReturnType<typeof fakeSession>).emit({ phase: 'failed', reason });
    expect(screen.getByRole('alert').textContent).toBe(message);
    fireEvent.click(button('Sync again'));
    expect(start).toHaveBeenCalledTimes(2);
    expect(screen.getByText('Getting the code ready\u2026')).toBeTruthy();
    expect(onResult).not.toHaveBeenCalled();
  });

  it('cancels its session when cancelled, closed by Escape, or when the vault locks', () => {
    const cancelled = renderSheet();
    fireEvent.click(button('Show the code'));
    (cancelled.sessions[0] as ReturnType<typeof fakeSession>).emit({ phase: 'waiting', code: CODE, expiresAt: Date.now() + 180_000 });
    fireEvent.click(button('Cancel'));
    expect(cancelled.sessions[0]?.cancelled).toBe(1);
    expect(cancelled.onClose).toHaveBeenCalledTimes(1);
    cleanup();

    const escaped = renderSheet();
    fireEvent.click(button('Show the code'));
    fireEvent.keyDown(document, { key: 'Escape' });
    expect(escaped.sessions[0]?.cancelled).toBe(1);
    expect(escaped.onClose).toHaveBeenCalledTimes(1);
    cleanup();

    const locked = renderSheet();
    fireEvent.click(button('Show the code'));
    (locked.sessions[0] as ReturnType<typeof fakeSession>).emit({ phase: 'syncing', files: 0, peerName: 'Pixel' });
    locked.rerender(true);
    expect(locked.sessions[0]?.cancelled).toBe(1);
    expect(locked.onClose).toHaveBeenCalled();
    expect(locked.onResult).not.toHaveBeenCalled();
  });
});
