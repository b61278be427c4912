import { render } from '@testing-library/react';
import { useRef } from 'react';
import { View } from 'react-native';

import { useInert } from './useInert';

function Covered({ on, other = false }: { on: boolean; other?: boolean }) {
  const first = useRef<View>(null);
  const second = useRef<View>(null);
  useInert(other ? second : first, on);
  return (
    <>
      <View ref={first} testID="first" />
      <View ref={second} testID="second" />
    </>
  );
}

describe('useInert', () => {
  it('sets the attribute while on and removes it when turned off', () => {
    const { getByTestId, rerender } = render(<Covered on={false} />);
    expect(getByTestId('first').hasAttribute('inert')).toBe(false);
    rerender(<Covered on />);
    expect(getByTestId('first').hasAttribute('inert')).toBe(true);
    rerender(<Covered on={false} />);
    expect(getByTestId('first').hasAttribute('inert')).toBe(false);
  });

  it('moves the attribute when the reference comes to point at another element', () => {
    const { getByTestId, rerender } = render(<Covered on />);
    rerender(<Covered on other />);
    expect(getByTestId('first').hasAttribute('inert')).toBe(false);
    expect(getByTestId('second').hasAttribute('inert')).toBe(true);
  });

  it('removes the attribute when unmounted while on', () => {
    const { getByTestId, unmount } = render(<Covered on />);
    const element = getByTestId('first');
    unmount();
    expect(element.hasAttribute('inert')).toBe(false);
  });

  it('leaves alone what cannot take the attribute', () => {
    function NotAnElement() {
      const ref = useRef({ setAttribute: jest.fn() });
      useInert(ref, true);
      return null;
    }
    expect(() => render(<NotAnElement />)).not.toThrow();
  });
});
