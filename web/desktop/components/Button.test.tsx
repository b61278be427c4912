import { act, fireEvent, render, renderHook, screen } from '@testing-library/react';

import { installMatchMedia, type FakeMedia } from '../../test/fakeMatchMedia';
import { ThemeProvider } from '../theme/ThemeProvider';
import { Button } from './Button';
import { usePressScale, useReducedMotion, type PressScale } from './motion';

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

// The program hands a click to the page only once the page has seen the keys typed before it.
describe('a button that acts on what was typed', () => {
  it('keeps the focus in the field, and acts at once on a click', () => {
    const onPress = jest.fn();
    render(
      <ThemeProvider>
        <Button title="Unlock" keepsFieldFocus onPress={onPress} />
      </ThemeProvider>,
    );
    const button = screen.getByRole('button', { name: 'Unlock' });
    expect(fireEvent.mouseDown(button)).toBe(false);
    fireEvent.click(button);
    expect(onPress).toHaveBeenCalledTimes(1);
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
