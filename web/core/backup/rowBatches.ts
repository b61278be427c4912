// The rows of an import go to the host in batches rather than one command each: a command's round
// trip costs far more than the row it carries, and so does a statement's text and its answer.
// Consecutive rows of one insert become one statement of many rows; a row that names a staged
// file gets a statement of its own, so the host never holds more than one such file at a time, and
// its file counts toward the batch: a large file goes alone, small ones go together.
// A batch is encoded as soon as it is full, while the one before is still on its way, and sent
// once that one has answered, so the host takes the rows in the order they were added. Once a
// batch has failed nothing more is sent, and that failure is the one reported.

import type { BatchWrite, SqlParam } from '../database/desktopDatabase';
import { StagedFileRef } from '../host/stagedFileRef';

/** A batch is sent once it holds about this many characters of values, this many rows, or rows naming this many bytes of staged files. */
export const BATCH_CHARS = 1 << 20;
export const BATCH_ROWS = 4096;
export const BATCH_FILE_BYTES = 4 << 20;
/** The most rows one statement inserts. */
export const ROWS_PER_STATEMENT = 500;

/** Encodes a batch now and gives the function that sends it. */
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
  private sending: Promise<void> = Promise.resolve();
  private failure: { error: unknown } | null = null;

  constructor(private readonly prepare: PrepareBatch) {}

  /**
   * Adds a row of `insert` ("INSERT INTO <table> (<columns>) VALUES"), whose staged files, if it
   * names any, hold `fileBytes`; one that fills the batch encodes it and waits for the batch
   * before to answer.
   */
  async add(insert: string, values: readonly SqlParam[], fileBytes = 0): Promise<void> {
    if (this.failure) return;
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
    if (this.rows >= BATCH_ROWS || this.chars >= BATCH_CHARS || this.fileBytes >= BATCH_FILE_BYTES) await this.flush();
  }

  /**
   * Encodes what has been added and queues it behind the batch on its way; waits for that one to
   * answer, not for this one.
   */
  async flush(): Promise<void> {
    if (this.failure || this.filling.length === 0) return;
    const statements = this.filling;
    this.filling = [];
    this.rows = 0;
    this.chars = 0;
    this.fileBytes = 0;
    let send: () => Promise<unknown>;
    try {
      send = this.prepare(statements.map(toWrite));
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
