// Copying a value to the clipboard through the host, which marks it as secret, and clearing it
// again 30 seconds after the last copy and at every lock.
import { onDEKWiped } from '../../core/dataKey/holder';
import { invoke } from '../../core/host/ipc';

export const CLIPBOARD_CLEAR_MS = 30_000;

let clearTimer: ReturnType<typeof setTimeout> | null = null;
let listening = false;

function cancelTimer() {
  if (clearTimer !== null) clearTimeout(clearTimer);
  clearTimer = null;
}

// The host clears only while the clipboard still holds what the program put there.
function askHostToClear() {
  invoke('clipboard_clear_if_ours').catch(() => {});
}

/** True when the value is on the clipboard; false when the host refused or failed. */
export async function copySecretDesktop(value: string): Promise<boolean> {
  if (!listening) {
    listening = true;
    onDEKWiped(() => {
      cancelTimer();
      askHostToClear();
    });
  }
  try {
    await invoke('clipboard_write_secret', { text: value });
  } catch {
    return false;
  }
  cancelTimer();
  clearTimer = setTimeout(() => {
    clearTimer = null;
    askHostToClear();
  }, CLIPBOARD_CLEAR_MS);
  return true;
}
