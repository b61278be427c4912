import { fireEvent, render, screen } from '@testing-library/react';

import { ThemeProvider } from '../theme/ThemeProvider';
import { SmallButton } from './SmallButton';

describe('SmallButton', () => {
  it('is a button named by its label that calls onPress', () => {
    const onPress = jest.fn();
    render(
      <ThemeProvider>
        <SmallButton label="Choose the backup file" icon="document-outline" primary onPress={onPress} />
      </ThemeProvider>,
    );
    const button = screen.getByRole('button', { name: 'Choose the backup file' });
    expect(button.getAttribute('aria-disabled')).not.toBe('true');
    fireEvent.click(button);
    expect(onPress).toHaveBeenCalledTimes(1);
  });

  it.each([
    ['disabled', { disabled: true, onPress: jest.fn() }],
    ['without onPress', {}],
  ])('is disabled %s and says so', (_what, props) => {
    render(
      <ThemeProvider>
        <SmallButton label="Import" {...props} />
      </ThemeProvider>,
    );
    const button = screen.getByRole('button', { name: 'Import' });
    expect(button.getAttribute('aria-disabled')).toBe('true');
    fireEvent.click(button);
    if ('onPress' in props) expect(props.onPress).not.toHaveBeenCalled();
  });
});
