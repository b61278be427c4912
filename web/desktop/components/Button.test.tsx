import { act, fireEvent, render, renderHook, screen } from '@testing-library/react';
import type { Animated } from 'react-native';

import { installMatchMedia, type FakeMedia } from '../../test/fakeMatchMedia';
import { ThemeProvider } from '../theme/ThemeProvider';
import { Button } from './Button';
import { usePressScale, useReducedMotion } from './motion';

const REDUCE = '(prefers-reduced-motion: reduce)';
const valueOf = (scale: Animated.Value) => (scale as unknown as { __getValue(): number }).__getValue();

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

  it('keeps the size unchanged when reduced motion is asked for', () => {
    media.set(REDUCE, true);
    const { result } = renderHook(() => usePressScale());
    act(() => result.current.onPressIn());
    expect(valueOf(result.current.scale)).toBe(1);
    act(() => result.current.onPressOut());
    expect(valueOf(result.current.scale)).toBe(1);
  });
});
