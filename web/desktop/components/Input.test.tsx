import { act, fireEvent, render, screen } from '@testing-library/react';
import { createRef } from 'react';
import type { TextInput } from 'react-native';

import { ThemeProvider } from '../theme/ThemeProvider';
import { Input, type InputProps } from './Input';

function renderInput(props: InputProps) {
  return render(
    <ThemeProvider>
      <Input {...props} />
    </ThemeProvider>,
  );
}

describe('Input', () => {
  it('masks a secret until its reveal button is pressed, and back again', () => {
    renderInput({ label: 'Master password', secureTextEntry: true, value: 'hunter2' });
    const field = screen.getByLabelText('Master password') as HTMLInputElement;
    expect(field.type).toBe('password');
    expect(field.getAttribute('autocomplete')).toBe('off');

    fireEvent.click(screen.getByRole('button', { name: 'Show password' }));
    expect(field.type).toBe('text');
    fireEvent.click(screen.getByRole('button', { name: 'Hide password' }));
    expect(field.type).toBe('password');
  });

  it('leaves a multi-line secret readable and says it is encrypted when saved', () => {
    renderInput({ label: 'Notes', secureTextEntry: true, multiline: true, rightIcon: 'copy-outline' });
    expect(screen.queryByRole('button')).toBeNull();
    expect(screen.getByText('Encrypted when saved.')).toBeTruthy();
    expect(screen.getByLabelText('Notes').tagName).toBe('TEXTAREA');
  });

  it('shows the right icon on a field that is not secret', () => {
    const onRightIconPress = jest.fn();
    renderInput({ label: 'Website', rightIcon: 'copy-outline', onRightIconPress, rightIconAccessibilityLabel: 'Copy' });
    fireEvent.click(screen.getByRole('button', { name: 'Copy' }));
    expect(onRightIconPress).toHaveBeenCalledTimes(1);
    expect(screen.queryByText('Encrypted when saved.')).toBeNull();
  });

  it('hides the right icon on a secret field', () => {
    renderInput({ label: 'PIN', secureTextEntry: true, rightIcon: 'copy-outline', rightIconAccessibilityLabel: 'Copy' });
    expect(screen.queryByRole('button', { name: 'Copy' })).toBeNull();
  });

  it('takes an accessibility label of its own over the label', () => {
    renderInput({ label: 'Backup passphrase', accessibilityLabel: 'Passphrase of the backup' });
    expect(screen.getByLabelText('Passphrase of the backup')).toBeTruthy();
  });

  it('takes the focus it asked for once the sheet over it goes, and still hands its field to a ref', async () => {
    const cover = document.createElement('div');
    cover.setAttribute('inert', '');
    document.body.appendChild(cover);
    const ref = createRef<TextInput>();
    render(
      <ThemeProvider>
        <Input label="Master password" secureTextEntry autoFocus ref={ref} />
      </ThemeProvider>,
      { container: cover },
    );
    const field = screen.getByLabelText('Master password');
    expect(ref.current).toBe(field);
    // The page cannot focus what is inert; jsdom does not know that, so the field lets go here.
    field.blur();
    await act(async () => cover.removeAttribute('inert'));
    expect(document.activeElement).toBe(field);
    cover.remove();
  });
});
