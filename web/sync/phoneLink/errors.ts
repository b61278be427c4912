// The one error of pairing codes, the page's Noise sessions and the link to the phone. Its short
// code is what callers branch on; the message is the text of the failure.

export type TransferErrorCode = 'no-wifi' | 'protocol' | 'not-a-code' | 'version' | 'expired' | 'handshake' | 'closed' | 'failed';

export class TransferError extends Error {
  readonly code: TransferErrorCode;

  constructor(code: TransferErrorCode, message?: string, cause?: unknown) {
    super(message ?? code, cause === undefined ? undefined : { cause });
    this.name = 'TransferError';
    this.code = code;
  }
}
