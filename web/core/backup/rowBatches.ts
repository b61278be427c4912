// The rows of an import go to the host in batches rather than one command each: a command's round
// trip costs far more than the row it carries, and so does a statement's text and its answer.
// Consecutive rows of one insert become one statement of many rows; a row that names a staged
// file gets a statement of its own, so the host never holds more than one such file at a time, and
// its file counts toward the batch: a large file goes alone, small ones go together.
// A batch is encoded as soon as it is full and sent right behind the one before, while the host
// still works on an earlier one: the way to the host costs about as much as running the rows. The
// batches must reach the host in the order they were sent, so it takes the rows in the order they
// were added. Once a batch has failed nothing more is sent, and the failure of the earliest batch
// is the one reported.

import type { BatchWrite, SqlParam } from '../database/desktopDatabase';
import { StagedFileRef } from '../host/stagedFileRef';

/** A batch is sent once it holds about this many characters of values, this many rows, or rows naming this many bytes of staged files. */
export const BATCH_CHARS = 1 << 19;
export const BATCH_ROWS = 4096;
export const BATCH_FILE_BYTES = 4 << 20;
/**
 * The most batches sent and not yet answered: one the host works on, one it has taken in and one
 * on its way, so the host never waits for the page to send.
 */
export const IN_FLIGHT = 3;
/** The most rows one statement inserts. */
export const ROWS_PER_STATEMENT = 500;

/** Encodes a batch now and gives the function that sends it; what it sends reaches the host in sending order. */
export type PrepareBatch = (writes: BatchWrite[]) => () => Promise<unknown>;

interface Statement {
  /** "INSERT INTO <table> (<columns>) VALUES" */
  insert: string;
  width: number;
  rows: number;
  params: SqlParam[];
  /** It names a staged file: no other row joins it. */
  closed: boolean;
}

const placeholders = new Map<number, string>();

function placeholdersFor(width: number): string {
  let row = placeholders.get(width);
  if (row === undefined) {
    row = `(${new Array<string>(width).fill('?').join(', ')})`;
    placeholders.set(width, row);
  }
  return row;
}

function toWrite({ insert, width, rows, params }: Statement): BatchWrite {
  return { sql: `${insert} ${new Array<string>(rows).fill(placeholdersFor(width)).join(', ')}`, params };
}

export class RowBatches {
  private filling: Statement[] = [];
  private rows = 0;
  private chars = 0;
  private fileBytes = 0;
  // Settles once the batch queued last has been sent, or left unsent after a failure.
  private handing: Promise<void> = Promise.resolve();
  // The answers of the batches sent and not yet answered, in sending order.
  private readonly answers: Promise<void>[] = [];
  private queued = 0;
  private failure: { error: unknown; index: number } | null = null;

  constructor(private readonly prepare: PrepareBatch) {}

  /**
   * Adds a row of `insert` ("INSERT INTO <table> (<columns>) VALUES"), whose staged files, if it
   * names any, hold `fileBytes`. A row that fills the batch encodes it and gives a promise that
   * settles once the batch before has been sent: wait for it before adding more. Any other row
   * gives nothing to wait for, so that ten thousand rows do not cost ten thousand waits.
   */
  add(insert: string, values: readonly SqlParam[], fileBytes = 0): Promise<void> | undefined {
    if (this.failure) return undefined;
    const names = values.some((value) => value instanceof StagedFileRef);
    const last = this.filling[this.filling.length - 1];
    if (last && !last.closed && !names && last.insert === insert && last.width === values.length && last.rows < ROWS_PER_STATEMENT) {
      last.rows += 1;
      last.params.push(...values);
    } else {
      this.filling.push({ insert, width: values.length, rows: 1, params: [...values], closed: names });
    }
    this.rows += 1;
    this.fileBytes += fileBytes;
    for (const value of values) this.chars += typeof value === 'string' ? value.length : 8;
    if (this.rows >= BATCH_ROWS || this.chars >= BATCH_CHARS || this.fileBytes >= BATCH_FILE_BYTES) return this.flush();
    return undefined;
  }

  /**
   * Encodes what has been added and queues it behind the batch before; waits until that one has
   * been sent, not for any answer.
   */
  async flush(): Promise<void> {
    if (this.failure || this.filling.length === 0) return;
    const statements = this.filling;
    this.filling = [];
    this.rows = 0;
    this.chars = 0;
    this.fileBytes = 0;
    const index = this.queued++;
    let send: () => Promise<unknown>;
    try {
      send = this.prepare(statements.map(toWrite));
    } catch (error) {
      // Reported in its turn: a batch before it may still fail first.
      send = () => Promise.reject(error);
    }
    const before = this.handing;
    this.handing = before.then(async () => {
      while (this.answers.length >= IN_FLIGHT) await this.answers[0];
      if (this.failure) return;
      const answer = send().then(
        () => {},
        (error: unknown) => {
          if (!this.failure || index < this.failure.index) this.failure = { error, index };
        },
      );
      this.answers.push(answer);
      void answer.then(() => this.answers.splice(this.answers.indexOf(answer), 1));
    });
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
    for (let waited = this.handing; ; waited = this.handing) {
      await waited;
      await Promise.all(this.answers);
      if (waited === this.handing && this.answers.length === 0) return;
    }
  }
}
