// The simulated phone's side of a transfer to the desktop.
export { readTransferCode, TRANSFER_CODE_PREFIX, type TransferCode } from './code';
export { mayDial } from './dial';
export { frame, Frames, Initiator, matchingNumber, x25519Public } from './noise';
export { KIND, SEND_FAULTS, sendBackup, type Backup, type SendOptions, type StopWith } from './send';
