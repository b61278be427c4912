// The page's side of the host's transfer receiver: its six commands and its state event. Holds no
// state of its own; the receive sheet follows the receiver through the event.
import { invoke, listen } from '../../core/host/ipc';

export const TRANSFER_EVENT = 'desktop-transfer';

export type TransferFailureReason = 'expired' | 'handshake' | 'version' | 'cancelled' | 'closed' | 'protocol' | 'failed';

/** The receiver's state as the host sends it, tagged by its phase. */
export type TransferState =
  | { phase: 'waiting'; code: string; expiresAt: number }
  | { phase: 'confirm'; number: string; confirmedHere: boolean }
  | { phase: 'preparing' }
  | { phase: 'transferring'; done: number; total: number; resumed: boolean; restarted: boolean }
  | { phase: 'received' }
  | { phase: 'done' }
  | { phase: 'failed'; reason: TransferFailureReason | string; canResume: boolean };

export type TransferPhase = TransferState['phase'];

/** What `transfer_open_received` hands over: the backup's passphrase, its vault and its size. */
export interface ReceivedCopy {
  key: string;
  vaultId: string;
  size: number;
}

export type FinishOutcome = 'saved' | 'cancelled' | 'failed';

/** A new session (the host cancels its earlier one first); rejects with "no-network" or "failed". */
export function startReceiving(): Promise<TransferState> {
  return invoke<TransferState>('transfer_start');
}

export function receivingState(): Promise<TransferState | null> {
  return invoke<TransferState | null>('transfer_state');
}

/** The user confirmed that both screens show the same number. */
export async function confirmNumber(): Promise<void> {
  await invoke('transfer_confirm');
}

export async function cancelReceiving(): Promise<void> {
  await invoke('transfer_cancel');
}

/** Makes the received copy the picked backup file and gives its passphrase; once per session. */
export function openReceivedCopy(): Promise<ReceivedCopy> {
  return invoke<ReceivedCopy>('transfer_open_received');
}

/** What the user's import made of the received copy; the host tells the phone and clears up. */
export async function finishReceiving(outcome: FinishOutcome): Promise<void> {
  await invoke('transfer_finish', { outcome });
}

/**
 * Calls the listener with every state the receiver publishes. The returned function stops it at
 * once, even before the host confirmed the subscription; a failed subscription is ignored.
 */
export function onReceivingState(listener: (state: TransferState) => void): () => void {
  let active = true;
  let stop: (() => void) | null = null;
  listen<TransferState>(TRANSFER_EVENT, (event) => {
    if (active) listener(event.payload);
  }).then(
    (unlisten) => {
      if (active) stop = unlisten;
      else unlisten();
    },
    () => {
      // Without the event the sheet still shows what transfer_start answered.
    },
  );
  return () => {
    active = false;
    stop?.();
    stop = null;
  };
}
