import { act, fireEvent, render, renderHook, screen } from '@testing-library/react';

import { installMatchMedia, type FakeMedia } from '../../test/fakeMatchMedia';
import { ThemeProvider } from '../theme/ThemeProvider';
import { Button } from './Button';
import { usePressScale, useReducedMotion, type PressScale } from './motion';
import { KEYS_SETTLED_MS } from './typedKeys';

const REDUCE = '(prefers-reduced-motion: reduce)';
const scaleOf = (press: PressScale) => (press.style.transform as { scale: number }[])[0]?.scale;

describe('Button', () => {
  it('is a button named by its title, or by its accessibility label', () => {
    const onPress = jest.fn();
    render(
      <ThemeProvider>
        <Button title="Unlock" icon="lock-open-outline" onPress={onPress} />
        <Button title="Go" accessibilityLabel="Open the vault" onPress={() => {}} />
      </ThemeProvider>,
    );
    fireEvent.click(screen.getByRole('button', { name: 'Unlock' }));
    expect(onPress).toHaveBeenCalledTimes(1);
    expect(screen.getByRole('button', { name: 'Open the vault' })).toBeTruthy();
  });

  it('while loading shows a spinner instead of its icon, reports busy and ignores presses', () => {
    const onPress = jest.fn();
    const { container } = render(
      <ThemeProvider>
        <Button title="Restore" icon="phone-portrait-outline" loading onPress={onPress} />
      </ThemeProvider>,
    );
    const button = screen.getByRole('button', { name: 'Restore' });
    expect(button.getAttribute('aria-busy')).toBe('true');
    expect(button.getAttribute('aria-disabled')).toBe('true');
    expect(screen.getByRole('progressbar')).toBeTruthy();
    // Ionicons draw their glyph as text; the spinner replaces it.
    expect(container.textContent).toBe('Restore');
    fireEvent.click(button);
    expect(onPress).not.toHaveBeenCalled();
  });

  it('when disabled ignores presses', () => {
    const onPress = jest.fn();
    render(
      <ThemeProvider>
        <Button title="Unlock" disabled onPress={onPress} />
      </ThemeProvider>,
    );
    const button = screen.getByRole('button', { name: 'Unlock' });
    fireEvent.click(button);
    expect(onPress).not.toHaveBeenCalled();
    expect(button.getAttribute('aria-busy')).not.toBe('true');
  });
});

// A click can reach the page ahead of the last keys typed before it (typedKeys).
describe('a button that acts on what was typed', () => {
  beforeEach(() => jest.useFakeTimers());
  afterEach(() => jest.useRealTimers());

  const renderButton = (title: string, onPress: () => void) =>
    render(
      <ThemeProvider>
        <Button title={title} afterTyping onPress={onPress} />
      </ThemeProvider>,
    );

  const key = () => {
    fireEvent.keyDown(window, { key: 'a' });
    fireEvent.keyUp(window, { key: 'a' });
    act(() => jest.advanceTimersByTime(1));
  };

  it('keeps the focus in the field, and acts with the latest handler once no key has come for a while', () => {
    const first = jest.fn();
    const latest = jest.fn();
    const view = render(
      <ThemeProvider>
        <Button title="Unlock" afterTyping onPress={first} />
      </ThemeProvider>,
    );
    const button = screen.getByRole('button', { name: 'Unlock' });
    key();
    expect(fireEvent.mouseDown(button)).toBe(false);
    fireEvent.click(button);
    // The keys typed before the click are still coming; each one puts the press off.
    act(() => jest.advanceTimersByTime(KEYS_SETTLED_MS / 2));
    key();
    view.rerender(
      <ThemeProvider>
        <Button title="Unlock" afterTyping onPress={latest} />
      </ThemeProvider>,
    );
    act(() => jest.advanceTimersByTime(KEYS_SETTLED_MS - 10));
    expect(latest).not.toHaveBeenCalled();
    act(() => jest.advanceTimersByTime(20));
    expect(first).not.toHaveBeenCalled();
    expect(latest).toHaveBeenCalledTimes(1);
  });

  it('waits as long after a click when no key came lately', () => {
    const onPress = jest.fn();
    renderButton('Restore', onPress);
    key();
    act(() => jest.advanceTimersByTime(10 * KEYS_SETTLED_MS));
    fireEvent.click(screen.getByRole('button', { name: 'Restore' }));
    act(() => jest.advanceTimersByTime(KEYS_SETTLED_MS - 10));
    expect(onPress).not.toHaveBeenCalled();
    act(() => jest.advanceTimersByTime(20));
    expect(onPress).toHaveBeenCalledTimes(1);
  });

  it('counts the quiet again after the page was held up, as keys may have waited behind it', () => {
    const onPress = jest.fn();
    renderButton('Unlock', onPress);
    key();
    act(() => jest.advanceTimersByTime(10 * KEYS_SETTLED_MS));
    fireEvent.click(screen.getByRole('button', { name: 'Unlock' }));
    act(() => jest.advanceTimersByTime(100));
    // A long task: the page's clock moves on while no timer runs.
    const clock = performance.now.bind(performance);
    const held = jest.spyOn(performance, 'now').mockImplementation(() => clock() + 300);
    act(() => jest.advanceTimersByTime(KEYS_SETTLED_MS + 10));
    expect(onPress).not.toHaveBeenCalled();
    act(() => jest.advanceTimersByTime(20));
    expect(onPress).toHaveBeenCalledTimes(1);
    held.mockRestore();
  });

  it('acts all the same on a page held up at every look', () => {
    const onPress = jest.fn();
    renderButton('Unlock', onPress);
    key();
    act(() => jest.advanceTimersByTime(10 * KEYS_SETTLED_MS));
    const clock = performance.now.bind(performance);
    let late = 0;
    const held = jest.spyOn(performance, 'now').mockImplementation(() => clock() + (late += 100));
    fireEvent.click(screen.getByRole('button', { name: 'Unlock' }));
    act(() => jest.advanceTimersByTime(40 * KEYS_SETTLED_MS));
    expect(onPress).toHaveBeenCalledTimes(1);
    held.mockRestore();
  });
});

describe('motion', () => {
  let media: FakeMedia;

  beforeEach(() => {
    media = installMatchMedia();
  });
  afterEach(() => media.restore());

  it('follows the reduced-motion setting', () => {
    const { result } = renderHook(() => useReducedMotion());
    expect(result.current).toBe(false);
    act(() => media.set(REDUCE, true));
    expect(result.current).toBe(true);
  });

  it.each([
    [false, 0.97],
    [true, 1],
  ])('with reduced motion %s, a press shrinks to %s and lets go back to full size', (reduced, pressed) => {
    media.set(REDUCE, reduced);
    const { result } = renderHook(() => usePressScale());
    expect(scaleOf(result.current)).toBe(1);
    act(() => result.current.onPressIn());
    expect(scaleOf(result.current)).toBe(pressed);
    act(() => result.current.onPressOut());
    expect(scaleOf(result.current)).toBe(1);
  });
});
