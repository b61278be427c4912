import { renderHook } from '@testing-library/react';

import { useFakeHost } from '../../test/fakeHost';
import { setLockCause } from './lockCause';
import { useFreshPageOnLock } from './useFreshPageOnLock';

jest.mock('../../core/host/ipc', () => jest.requireActual('../../test/fakeHost').fakeIpc);

const host = useFakeHost();

afterEach(() => setLockCause(null));

type Step = [vaultId: string | null, isLocked: boolean];

// Each row: the (vault, locked) pairs the screen passes through, and how many fresh pages follow.
it.each<[string, Step[], number]>([
  ['the open vault locks', [['a', true], ['a', false], ['a', true]], 1],
  ['it locks again after the next unlock', [['a', false], ['a', true], ['a', false], ['a', true]], 2],
  ['the first render is locked', [['a', true]], 0],
  ['the first render is already unlocked', [['a', false]], 0],
  ['a render changes nothing', [['a', false], ['a', false]], 0],
  ['another vault is chosen as it locks', [['a', false], ['b', true]], 0],
  ['another locked vault is chosen', [['a', true], ['b', true]], 0],
  ['there is no vault', [[null, false], [null, true]], 0],
  ['the vault goes away', [['a', false], [null, true]], 0],
])('%s', (_name, steps, expected) => {
  const [first, ...rest] = steps;
  const { rerender } = renderHook(([vaultId, isLocked]: Step) => useFreshPageOnLock(vaultId, isLocked), { initialProps: first });
  for (const step of rest) rerender(step);
  expect(host.calls.filter((c) => c.cmd === 'lock_fresh_page')).toHaveLength(expected);
});

it('passes the cause of the moment the vault locked', () => {
  const { rerender } = renderHook(([vaultId, isLocked]: Step) => useFreshPageOnLock(vaultId, isLocked), {
    initialProps: ['a', false] as Step,
  });
  setLockCause('sleep');
  rerender(['a', true]);
  expect(host.calls).toEqual([{ cmd: 'lock_fresh_page', args: { cause: 'sleep' } }]);
});
