import { afterFirstScreen, firstScreenPart } from './firstScreen';

beforeEach(() => jest.useFakeTimers());
afterEach(() => jest.useRealTimers());

// The router's script waits for the frame the user first sees: the screen and the published
// background, in either order, and that frame painted.
it('calls back once, after both parts and the frame that shows them', () => {
  const then = jest.fn();
  afterFirstScreen(then);
  firstScreenPart('screen');
  jest.runAllTimers();
  expect(then).not.toHaveBeenCalled();
  firstScreenPart('background');
  expect(then).not.toHaveBeenCalled();
  jest.runAllTimers();
  expect(then).toHaveBeenCalledTimes(1);
  firstScreenPart('background');
  jest.runAllTimers();
  expect(then).toHaveBeenCalledTimes(1);
});
