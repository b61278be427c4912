import { act, fireEvent, render, within } from '@testing-library/react';
import { useRef, useState } from 'react';
import { View } from 'react-native';

import { ThemeProvider } from '../theme/ThemeProvider';
import { ConfirmDialog } from './ConfirmDialog';
import { useDialogFocus } from './dialogFocus';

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

  // The page's first tree and the router's tree both show a dialog while the second takes over; the
  // second's copy may take the focus before it knows its opener (here: a button that focuses itself).
  it("returns to the field of the tree that stays when a dialog shown in both trees closes after the first went", async () => {
    const copy = (tree: string, dialog: boolean, selfFocus: boolean) => (
      <div data-tree={tree}>
        <div data-testid="desktop-screen">
          <input aria-label="password" />
          {dialog ? <SelfFocusDialog selfFocus={selfFocus} /> : null}
        </div>
      </div>
    );
    const first = render(copy('first', false, false));
    (within(first.container).getByLabelText('password') as HTMLInputElement).focus();
    first.rerender(copy('first', true, false));
    expect(label()).toBe('close');
    const router = render(copy('router', true, true));
    first.unmount();
    router.rerender(copy('router', false, true));
    await act(async () => {});
    expect(document.activeElement).toBe(within(router.container).getByLabelText('password'));
    router.unmount();
  });
});

function SelfFocusDialog({ selfFocus }: { selfFocus: boolean }) {
  const ref = useRef<View>(null);
  useDialogFocus(ref);
  return (
    <View ref={ref}>
      <button type="button" aria-label="close" autoFocus={selfFocus} data-dialog-default="true" />
    </View>
  );
}
