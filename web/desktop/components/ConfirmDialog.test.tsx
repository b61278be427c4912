import { act, fireEvent, render, screen } from '@testing-library/react';
import { useState } from 'react';

import { ThemeProvider } from '../theme/ThemeProvider';
import { ConfirmDialog, type ConfirmDialogProps } from './ConfirmDialog';

function renderDialog(props: Partial<ConfirmDialogProps> = {}) {
  const onConfirm = jest.fn();
  const onCancel = jest.fn();
  const view = render(
    <ThemeProvider>
      <ConfirmDialog message="Print anyway?" confirmLabel="Print" onConfirm={onConfirm} onCancel={onCancel} {...props} />
    </ThemeProvider>,
  );
  return { ...view, onConfirm, onCancel };
}

function pressEscape(target: EventTarget = document.body) {
  const event = new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true });
  act(() => {
    target.dispatchEvent(event);
  });
  return event;
}

describe('ConfirmDialog', () => {
  it('is a modal alert dialog labelled by its message', () => {
    renderDialog();
    const dialog = screen.getByRole('alertdialog');
    expect(dialog.getAttribute('aria-modal')).toBe('true');
    const labelId = dialog.getAttribute('aria-labelledby');
    expect(labelId && document.getElementById(labelId)?.textContent).toBe('Print anyway?');
  });

  it('with a cancel label, shows cancel then confirm, each doing its part', () => {
    const { onConfirm, onCancel } = renderDialog({ cancelLabel: 'Cancel' });
    const buttons = screen.getAllByRole('button').map((button) => button.getAttribute('aria-label'));
    // The scrim, then the card's two buttons in order.
    expect(buttons).toEqual(['Cancel', 'Cancel', 'Print']);
    fireEvent.click(screen.getByText('Print'));
    expect(onConfirm).toHaveBeenCalledTimes(1);
    fireEvent.click(screen.getByText('Cancel'));
    expect(onCancel).toHaveBeenCalledTimes(1);
  });

  it('without a cancel label has one button, and the scrim and Escape still cancel', () => {
    const { onCancel, onConfirm } = renderDialog();
    const scrim = screen.getByTestId('confirm-dialog-scrim');
    expect(scrim.getAttribute('aria-label')).toBe('Print');
    expect(screen.getAllByText('Print')).toHaveLength(1);
    fireEvent.click(scrim);
    pressEscape();
    expect(onCancel).toHaveBeenCalledTimes(2);
    expect(onConfirm).not.toHaveBeenCalled();
  });

  it('takes Escape on the window before anything else sees it', () => {
    const { onCancel, container } = renderDialog();
    const laterWindowListener = jest.fn();
    const elementListener = jest.fn();
    window.addEventListener('keydown', laterWindowListener, true);
    container.addEventListener('keydown', elementListener);
    try {
      const event = pressEscape(container);
      expect(onCancel).toHaveBeenCalledTimes(1);
      expect(event.defaultPrevented).toBe(true);
      expect(laterWindowListener).not.toHaveBeenCalled();
      expect(elementListener).not.toHaveBeenCalled();
      // Other keys pass untouched.
      const enter = new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true });
      container.dispatchEvent(enter);
      expect(enter.defaultPrevented).toBe(false);
      expect(elementListener).toHaveBeenCalledTimes(1);
    } finally {
      window.removeEventListener('keydown', laterWindowListener, true);
    }
  });

  it('leaves Escape alone once it is gone', () => {
    const { unmount, onCancel } = renderDialog();
    unmount();
    expect(pressEscape().defaultPrevented).toBe(false);
    expect(onCancel).not.toHaveBeenCalled();
  });

  it('lets only the topmost of two dialogs answer Escape', () => {
    const lower = jest.fn();
    const upper = jest.fn();
    function Stack() {
      const [upperShown, setUpperShown] = useState(true);
      return (
        <ThemeProvider>
          <ConfirmDialog message="Lower" confirmLabel="OK" onConfirm={() => {}} onCancel={lower} />
          {upperShown ? (
            <ConfirmDialog
              message="Upper"
              confirmLabel="Close"
              onConfirm={() => {}}
              onCancel={() => {
                upper();
                setUpperShown(false);
              }}
            />
          ) : null}
        </ThemeProvider>
      );
    }
    render(<Stack />);
    pressEscape();
    expect(upper).toHaveBeenCalledTimes(1);
    expect(lower).not.toHaveBeenCalled();
    pressEscape();
    expect(upper).toHaveBeenCalledTimes(1);
    expect(lower).toHaveBeenCalledTimes(1);
  });

  it('calls the latest onCancel after a re-render', () => {
    const first = jest.fn();
    const second = jest.fn();
    const { rerender } = renderDialog({ onCancel: first });
    rerender(
      <ThemeProvider>
        <ConfirmDialog message="Print anyway?" confirmLabel="Print" onConfirm={() => {}} onCancel={second} />
      </ThemeProvider>,
    );
    pressEscape();
    expect(first).not.toHaveBeenCalled();
    expect(second).toHaveBeenCalledTimes(1);
  });
});
