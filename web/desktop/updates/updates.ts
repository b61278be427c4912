// The update-checks choice, kept in the web view's local storage, and the page's side of the host's
// two update commands, with every failure reduced to the three codes the prompt has texts for.
import AsyncStorage from '@react-native-async-storage/async-storage';

import { invoke } from '../../core/host/ipc';

export const UPDATE_CHECKS_KEY = 'desktop_update_checks';

export type UpdateChecks = 'on' | 'off';
export type UpdateProblem = 'offline' | 'refused' | 'failed';
export type CheckOutcome = { status: 'available'; version: string } | { status: 'none' } | { status: 'problem'; problem: UpdateProblem };

/** "on" or "off" when that is stored, null when the user was never asked; unreadable storage counts as "off". */
export async function loadUpdateChecks(): Promise<UpdateChecks | null> {
  try {
    const stored = await AsyncStorage.getItem(UPDATE_CHECKS_KEY);
    return stored === 'on' || stored === 'off' ? stored : null;
  } catch {
    return 'off';
  }
}

/** A failed write rejects. */
export async function saveUpdateChecks(choice: UpdateChecks): Promise<void> {
  await AsyncStorage.setItem(UPDATE_CHECKS_KEY, choice);
}

/** Any error value but the two the prompt words on its own is "failed"; a raw error is never shown. */
export function updateProblem(error: unknown): UpdateProblem {
  return error === 'offline' || error === 'refused' ? error : 'failed';
}

/** Never rejects. */
export async function checkForUpdate(): Promise<CheckOutcome> {
  try {
    const reply = await invoke<{ available?: unknown; version?: unknown } | null>('update_check');
    if (reply?.available === true && typeof reply.version === 'string' && reply.version !== '') {
      return { status: 'available', version: reply.version };
    }
    return { status: 'none' };
  } catch (error) {
    return { status: 'problem', problem: updateProblem(error) };
  }
}

/**
 * Null if the host answers without error, else the problem. On success the host restarts the
 * program without answering, so this does not settle before the page goes away.
 */
export async function installUpdate(): Promise<UpdateProblem | null> {
  try {
    await invoke('update_install');
    return null;
  } catch (error) {
    return updateProblem(error);
  }
}
