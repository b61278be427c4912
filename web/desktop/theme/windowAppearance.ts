// The window's title bar, menus and file chooser follow the page's appearance choice.
import { invoke } from '../../core/host/ipc';
import type { ColorSchemePreference } from './ThemeProvider';

export function tellWindowAppearance(appearance: ColorSchemePreference): void {
  // A window that keeps the desktop's look is no failure worth showing.
  invoke('window_set_appearance', { appearance }).catch(() => {});
}
