import { setImmediate as nextTurn } from 'node:timers';

import { useFakeHost } from '../../test/fakeHost';
import {
  freshPageAfterLock,
  getLockCause,
  isLockCause,
  LOCK_EVENT,
  onSystemLock,
  restoreLockCause,
  setLockCause,
  subscribeLockCause,
} from './lockCause';

jest.mock('../../core/host/ipc', () => jest.requireActual('../../test/fakeHost').fakeIpc);

const host = useFakeHost();

afterEach(() => {
  jest.restoreAllMocks();
  setLockCause(null);
});

// Lets the host's answers and the subscription land.
const settled = () => new Promise<void>((resolve) => nextTurn(resolve));

it('knows the four host causes and idle, nothing else', () => {
  expect(['sleep', 'screen-off', 'screen-lock', 'user-switch', 'idle'].every(isLockCause)).toBe(true);
  expect([null, 'explicit', 'Sleep', 3].some(isLockCause)).toBe(false);
});

it('tells the listeners of the moment of each change, until they unsubscribe', () => {
  const seen: string[] = [];
  const late = jest.fn();
  let stopLate = () => {};
  const stopFirst = subscribeLockCause((cause) => {
    seen.push(`first:${cause}`);
    // A listener added during a change hears only the next one.
    stopLate = subscribeLockCause(late);
  });
  subscribeLockCause((cause) => seen.push(`second:${cause}`));
  setLockCause('sleep');
  expect(getLockCause()).toBe('sleep');
  expect(seen).toEqual(['first:sleep', 'second:sleep']);
  expect(late).not.toHaveBeenCalled();
  stopFirst();
  stopLate();
  setLockCause(null);
  expect(seen).toEqual(['first:sleep', 'second:sleep', 'second:null']);
});

describe('lock events', () => {
  it('hand on the four host causes and null for any other payload', async () => {
    const heard: unknown[] = [];
    const stop = onSystemLock((cause) => heard.push(cause));
    await settled();
    for (const payload of ['sleep', 'screen-off', 'screen-lock', 'user-switch', 'idle', 'SLEEP', '', null, 7, ['sleep']]) {
      host.emit(LOCK_EVENT, payload);
    }
    expect(heard).toEqual(['sleep', 'screen-off', 'screen-lock', 'user-switch', null, null, null, null, null, null]);
    stop();
    host.emit(LOCK_EVENT, 'sleep');
    expect(heard).toHaveLength(10);
  });

  it('leave no listener behind when disposed before the subscription completes', async () => {
    const callback = jest.fn();
    onSystemLock(callback)();
    await settled();
    host.emit(LOCK_EVENT, 'sleep');
    expect(callback).not.toHaveBeenCalled();
  });

  it('are simply not heard when the subscription fails', async () => {
    const ipc = jest.requireMock<typeof import('../../core/host/ipc')>('../../core/host/ipc');
    jest.spyOn(ipc, 'listen').mockRejectedValueOnce('Command plugin:event|listen not allowed by ACL');
    const callback = jest.fn();
    const stop = onSystemLock(callback);
    await settled();
    host.emit(LOCK_EVENT, 'sleep');
    expect(callback).not.toHaveBeenCalled();
    stop();
  });
});

describe('across the fresh page', () => {
  it('asks for it with the current cause, and ignores its failure', async () => {
    setLockCause('screen-lock');
    await freshPageAfterLock();
    setLockCause(null);
    host.failNext('lock_fresh_page', 'The web view is gone.');
    await expect(freshPageAfterLock()).resolves.toBeUndefined();
    expect(host.calls.map((c) => c.args)).toEqual([{ cause: 'screen-lock' }, { cause: null }]);
  });

  it.each([
    ['idle', 'idle'],
    ['sleep', 'sleep'],
    ['screen-off', 'screen-off'],
    [null, null],
    ['explicit', null],
    ['Sleep', null],
    [42, null],
  ])('takes back %j as the cause %j', async (kept, expected) => {
    host.handle('lock_cause_take', () => kept);
    await restoreLockCause();
    expect(getLockCause()).toBe(expected);
  });

  it('leaves the cause null when the host cannot answer', async () => {
    host.failNext('lock_cause_take', 'no answer');
    await expect(restoreLockCause()).resolves.toBeUndefined();
    expect(getLockCause()).toBeNull();
  });
});
