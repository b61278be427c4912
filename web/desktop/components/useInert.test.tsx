import { act, render } from '@testing-library/react';
import { useRef } from 'react';
import { View } from 'react-native';

import { useFocusWhenUncovered, useInert } from './useInert';

function Covered({ on, other = false, dialog = on }: { on: boolean; other?: boolean; dialog?: boolean }) {
  const first = useRef<View>(null);
  const second = useRef<View>(null);
  useInert(other ? second : first, on);
  return (
    <>
      <View ref={first} testID="first" />
      <View ref={second} testID="second" />
      {dialog ? <View role="dialog" aria-modal testID="dialog" /> : null}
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

  it('never makes the screen inert without a sheet or dialog shown outside it', () => {
    const error = jest.spyOn(console, 'error').mockImplementation(() => {});
    try {
      const { getByTestId, rerender } = render(<Covered on dialog={false} />);
      expect(getByTestId('first').hasAttribute('inert')).toBe(false);
      expect(error).toHaveBeenCalledTimes(1);
      // A dialog inside the covered element is no way out either.
      function CoveredWithItsOwnDialog() {
        const ref = useRef<View>(null);
        useInert(ref, true);
        return (
          <View ref={ref} testID="screen">
            <View role="alertdialog" aria-modal />
          </View>
        );
      }
      const inner = render(<CoveredWithItsOwnDialog />);
      expect(inner.getByTestId('screen').hasAttribute('inert')).toBe(false);
      // Once the dialog shows, the cover holds.
      rerender(<Covered on dialog />);
      expect(getByTestId('first').hasAttribute('inert')).toBe(true);
    } finally {
      error.mockRestore();
    }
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

describe('useFocusWhenUncovered', () => {
  function Field({ wanted = true }: { wanted?: boolean }) {
    const ref = useRef<HTMLInputElement>(null);
    useFocusWhenUncovered(ref, wanted);
    return <input ref={ref} aria-label="field" />;
  }

  function Screen({ covered, field = true, wanted }: { covered: boolean; field?: boolean; wanted?: boolean }) {
    const ref = useRef<View>(null);
    useInert(ref, covered);
    return (
      <>
        <View ref={ref}>{field ? <Field wanted={wanted} /> : null}</View>
        <button type="button">elsewhere</button>
        {covered ? <View role="dialog" aria-modal /> : null}
      </>
    );
  }

  // The field mounts while its screen is covered already, as the unlock screen does after an import.
  function mountCovered(wanted?: boolean) {
    const view = render(<Screen covered field={false} />);
    view.rerender(<Screen covered wanted={wanted} />);
    return view;
  }

  it('focuses the field once the cover goes', async () => {
    const { getByLabelText, rerender } = mountCovered();
    expect(document.activeElement).toBe(document.body);
    rerender(<Screen covered={false} />);
    await act(async () => {});
    expect(document.activeElement).toBe(getByLabelText('field'));
  });

  it('leaves the focus where the user put it meanwhile', async () => {
    const { getByText, rerender } = mountCovered();
    getByText('elsewhere').focus();
    rerender(<Screen covered={false} />);
    await act(async () => {});
    expect(document.activeElement).toBe(getByText('elsewhere'));
  });

  it('does nothing for a field that does not ask for focus', async () => {
    const { rerender } = mountCovered(false);
    rerender(<Screen covered={false} wanted={false} />);
    await act(async () => {});
    expect(document.activeElement).toBe(document.body);
  });
});
