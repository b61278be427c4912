import { getLockCause, isLockCause, setLockCause, subscribeLockCause } from './lockCause';

afterEach(() => setLockCause(null));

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
