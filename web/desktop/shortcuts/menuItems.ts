// Which of the menu items that act on what the page shows can act now; the host greys out the rest.
import { invoke } from '../../core/host/ipc';

export type PageMenuItem = 'lock' | 'print' | 'copy-username' | 'copy-password' | 'search' | 'shortcuts';

// A new page starts with them all greyed out on the host's side.
let sent = '';

export function setMenuItems(enabled: readonly PageMenuItem[]): void {
  const key = [...enabled].sort().join(' ');
  if (key === sent) return;
  sent = key;
  invoke('menu_set_enabled', { enabled: [...enabled] }).catch(() => {
    // Not taken: say it again the next time, whatever it is.
    sent = '\u0000';
  });
}
