import { act, renderHook } from '@testing-library/react';

import type { CheckOutcome, UpdateChecks, UpdateProblem } from './updates';
import { useDesktopUpdates, type UpdateOperations } from './useDesktopUpdates';

// Operations whose answers the test gives, one call at a time.
function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

function fakeOperations(stored: UpdateChecks | null) {
  const checks: ReturnType<typeof deferred<CheckOutcome>>[] = [];
  const installs: ReturnType<typeof deferred<UpdateProblem | null>>[] = [];
  const saves: UpdateChecks[] = [];
  let saveFails = false;
  const ops: UpdateOperations = {
    load: () => Promise.resolve(stored),
    save: (choice) => {
      saves.push(choice);
      return saveFails ? Promise.reject(new Error('storage full')) : Promise.resolve();
    },
    check: () => {
      const next = deferred<CheckOutcome>();
      checks.push(next);
      return next.promise;
    },
    install: () => {
      const next = deferred<UpdateProblem | null>();
      installs.push(next);
      return next.promise;
    },
  };
  return { ops, checks, installs, saves, failSaves: () => (saveFails = true) };
}

const flush = () => act(() => Promise.resolve());

describe('at page load', () => {
  it('asks when nothing is stored, and runs no check', async () => {
    const fake = fakeOperations(null);
    const { result } = renderHook(() => useDesktopUpdates(fake.ops));
    expect(result.current.checks).toBeNull();
    await flush();
    expect(result.current.prompt).toEqual({ kind: 'ask' });
    expect(fake.checks).toHaveLength(0);
  });

  it('with "off" shows nothing and checks nothing', async () => {
    const fake = fakeOperations('off');
    const { result } = renderHook(() => useDesktopUpdates(fake.ops));
    await flush();
    expect(result.current).toMatchObject({ prompt: null, checks: 'off' });
    expect(fake.checks).toHaveLength(0);
  });

  it.each<[string, CheckOutcome, unknown]>([
    ['a release', { status: 'available', version: '1.0.1' }, { kind: 'available', version: '1.0.1' }],
    ['nothing newer', { status: 'none' }, null],
    ['a problem', { status: 'problem', problem: 'offline' }, null],
  ])('with "on" checks once; %s shows %j', async (_name, outcome, prompt) => {
    const fake = fakeOperations('on');
    const { result } = renderHook(() => useDesktopUpdates(fake.ops));
    await flush();
    expect(fake.checks).toHaveLength(1);
    await act(async () => fake.checks[0]!.resolve(outcome));
    expect(result.current.prompt).toEqual(prompt);
  });

  it('drops what arrives after it was unmounted', async () => {
    const fake = fakeOperations('on');
    const { result, unmount } = renderHook(() => useDesktopUpdates(fake.ops));
    await flush();
    const before = result.current;
    unmount();
    await act(async () => fake.checks[0]!.resolve({ status: 'available', version: '2.0.0' }));
    expect(result.current).toBe(before);
  });
});

describe('actions', () => {
  it('answer stores the choice and clears the prompt; "on" then checks automatically', async () => {
    const fake = fakeOperations(null);
    const { result } = renderHook(() => useDesktopUpdates(fake.ops));
    await flush();
    act(() => result.current.answer('off'));
    expect(result.current).toMatchObject({ prompt: null, checks: 'off' });
    await flush();
    expect(fake.checks).toHaveLength(0);

    act(() => result.current.answer('on'));
    await flush();
    expect(fake.saves).toEqual(['off', 'on']);
    expect(fake.checks).toHaveLength(1);
    // Automatic: a failure stays silent.
    await act(async () => fake.checks[0]!.resolve({ status: 'problem', problem: 'failed' }));
    expect(result.current.prompt).toBeNull();
  });

  it('answer runs no check when the choice cannot be stored', async () => {
    const fake = fakeOperations(null);
    fake.failSaves();
    const { result } = renderHook(() => useDesktopUpdates(fake.ops));
    await flush();
    act(() => result.current.answer('on'));
    await flush();
    expect(result.current.checks).toBe('on');
    expect(fake.checks).toHaveLength(0);
  });

  it.each<[string, CheckOutcome, unknown]>([
    ['a release', { status: 'available', version: '1.0.1' }, { kind: 'available', version: '1.0.1' }],
    ['nothing newer', { status: 'none' }, { kind: 'upToDate' }],
    ['offline', { status: 'problem', problem: 'offline' }, { kind: 'problem', problem: 'offline' }],
    ['refused', { status: 'problem', problem: 'refused' }, { kind: 'problem', problem: 'refused' }],
  ])('checkNow reports %s, whatever the stored choice', async (_name, outcome, prompt) => {
    const fake = fakeOperations('off');
    const { result } = renderHook(() => useDesktopUpdates(fake.ops));
    await flush();
    act(() => result.current.checkNow());
    await act(async () => fake.checks[0]!.resolve(outcome));
    expect(result.current.prompt).toEqual(prompt);
    act(() => result.current.dismiss());
    expect(result.current.prompt).toBeNull();
  });

  it('install shows "installing" until it fails, then the problem; a success keeps it', async () => {
    const fake = fakeOperations('off');
    const { result } = renderHook(() => useDesktopUpdates(fake.ops));
    await flush();
    act(() => result.current.install());
    expect(result.current.prompt).toEqual({ kind: 'installing' });
    await act(async () => fake.installs[0]!.resolve('refused'));
    expect(result.current.prompt).toEqual({ kind: 'problem', problem: 'refused' });

    act(() => result.current.install());
    await act(async () => fake.installs[1]!.resolve(null));
    expect(result.current.prompt).toEqual({ kind: 'installing' });
  });
});
