import { act, fireEvent, render } from '@testing-library/react';
import { useRef, useState } from 'react';
import { View } from 'react-native';

import { ThemeProvider } from '../theme/ThemeProvider';
import { ConfirmDialog } from './ConfirmDialog';
import { focusTopDialog, useDialogFocus } from './dialogFocus';

function Screen({ dialog }: { dialog: 'none' | 'confirm' | 'field' }) {
  return (
    <ThemeProvider>
      <button type="button">opener</button>
      {dialog === 'confirm' ? <ConfirmDialog message="Print?" confirmLabel="Print anyway" cancelLabel="Cancel" onConfirm={() => {}} onCancel={() => {}} /> : null}
      {dialog === 'field' ? <FieldDialog /> : null}
    </ThemeProvider>
  );
}

function FieldDialog() {
  const ref = useRef<View>(null);
  const [step, setStep] = useState(1);
  useDialogFocus(ref);
  return (
    <View ref={ref}>
      {step === 1 ? (
        <button type="button" onClick={() => setStep(2)}>
          next
        </button>
      ) : null}
      <input aria-label="field" />
    </View>
  );
}

const tab = (shiftKey = false) => fireEvent.keyDown(document.activeElement ?? document.body, { key: 'Tab', shiftKey });
const label = () => document.activeElement?.getAttribute('aria-label') ?? document.activeElement?.textContent;

describe('dialog focus', () => {
  it('moves to the default button, goes round inside on Tab, and returns to the opener on close', async () => {
    const view = render(<Screen dialog="none" />);
    view.getByText('opener').focus();
    view.rerender(<Screen dialog="confirm" />);
    expect(label()).toBe('Print anyway');
    tab();
    expect(label()).toBe('Cancel');
    // Shift+Tab on the first goes round to the last (within, the browser's own order applies).
    tab(true);
    expect(label()).toBe('Print anyway');
    view.rerender(<Screen dialog="none" />);
    await act(async () => {});
    expect(label()).toBe('opener');
  });

  it('takes the first field where there is no default, and keeps the focus inside when a step goes', async () => {
    const view = render(<Screen dialog="field" />);
    expect(label()).toBe('field');
    view.getByText('next').focus();
    await act(async () => view.getByText('next').click());
    expect(label()).toBe('field');
    view.unmount();
  });

  // A dialog that opened in the router's tree while that was out of sight could not take the focus.
  it('gives the topmost dialog the focus when it is nowhere, and leaves it where it is otherwise', async () => {
    const view = render(<Screen dialog="confirm" />);
    (document.activeElement as HTMLElement).blur();
    focusTopDialog();
    expect(label()).toBe('Print anyway');
    tab();
    focusTopDialog();
    expect(label()).toBe('Cancel');
    view.unmount();
    focusTopDialog();
    expect(document.activeElement).toBe(document.body);
  });
});
