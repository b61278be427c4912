// The rows of an import go to the host in batches rather than one command each: a command's round
// trip costs far more than the row it carries. A batch is encoded as soon as it is full, while the
// one before is still on its way, and sent once that one has answered, so the host takes the rows
// in the order they were added. Once a batch has failed nothing more is sent, and that failure is
// the one reported.

import type { BatchWrite } from '../database/desktopDatabase';

/** A batch is sent once it holds about this many characters of SQL and values, or this many rows. */
export const BATCH_CHARS = 1 << 20;
export const BATCH_ROWS = 4096;

/** Encodes a batch now and gives the function that sends it. */
export type PrepareBatch = (writes: BatchWrite[]) => () => Promise<unknown>;

function charsOf(write: BatchWrite): number {
  let chars = write.sql.length;
  for (const value of write.params) chars += typeof value === 'string' ? value.length : 8;
  return chars;
}

export class RowBatches {
  private filling: BatchWrite[] = [];
  private chars = 0;
  private sending: Promise<void> = Promise.resolve();
  private failure: { error: unknown } | null = null;

  constructor(private readonly prepare: PrepareBatch) {}

  /** Adds a write; one that fills the batch encodes it and waits for the batch before to answer. */
  async add(write: BatchWrite): Promise<void> {
    if (this.failure) return;
    this.filling.push(write);
    this.chars += charsOf(write);
    if (this.filling.length >= BATCH_ROWS || this.chars >= BATCH_CHARS) await this.flush();
  }

  /**
   * Encodes what has been added and queues it behind the batch on its way; waits for that one to
   * answer, not for this one.
   */
  async flush(): Promise<void> {
    if (this.failure || this.filling.length === 0) return;
    const writes = this.filling;
    this.filling = [];
    this.chars = 0;
    let send: () => Promise<unknown>;
    try {
      send = this.prepare(writes);
    } catch (error) {
      // Reported in its turn: a batch before it may still fail first.
      send = () => Promise.reject(error);
    }
    const before = this.sending;
    this.sending = before
      .then(() => (this.failure ? undefined : send()))
      .then(
        () => {},
        (error: unknown) => {
          this.failure ??= { error };
        },
      );
    await before;
  }

  /** Sends the rest, waits for every answer and throws the failure, if one came. */
  async finish(): Promise<void> {
    await this.flush();
    await this.settle();
    if (this.failure) throw this.failure.error;
  }

  /** Waits until no batch is on its way, whatever the answers. */
  async settle(): Promise<void> {
    for (let waited = this.sending; ; waited = this.sending) {
      await waited;
      if (waited === this.sending) return;
    }
  }
}
