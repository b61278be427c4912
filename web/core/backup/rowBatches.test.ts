import type { BatchWrite } from '../database/desktopDatabase';
import { StagedFileRef } from '../host/stagedFileRef';
import { BATCH_CHARS, BATCH_FILE_BYTES, BATCH_ROWS, IN_FLIGHT, ROWS_PER_STATEMENT, RowBatches } from './rowBatches';

const INSERT = 'INSERT INTO t (id, v) VALUES';

// A host that answers each batch only when told to, and records the ids of the rows it was sent.
function slowHost() {
  const encoded: number[][] = [];
  const sent: number[][] = [];
  const answers: { resolve: () => void; reject: (error: Error) => void }[] = [];
  const ids = (writes: BatchWrite[]) => writes.flatMap((write) => write.params.filter((_, i) => i % 2 === 0) as number[]);
  return {
    encoded,
    sent,
    prepare: (writes: BatchWrite[]) => {
      const rows = ids(writes);
      if (rows.includes(-1)) throw new Error('bind');
      encoded.push(rows);
      return () => {
        sent.push(rows);
        return new Promise<void>((resolve, reject) => answers.push({ resolve, reject }));
      };
    },
    answer(batch: number, error?: Error) {
      const answer = answers[batch];
      if (!answer) throw new Error(`batch ${batch} was not sent`);
      if (error) answer.reject(error);
      else answer.resolve();
    },
  };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe('sending an import’s rows in batches', () => {
  it('joins the rows of one insert into statements of many rows; a row naming a staged file stands alone', async () => {
    const writes: BatchWrite[] = [];
    const rows = new RowBatches((batch) => {
      writes.push(...batch);
      return () => Promise.resolve();
    });
    const file = new StagedFileRef('a.enc');
    for (let id = 0; id < ROWS_PER_STATEMENT + 1; id++) await rows.add(INSERT, [id, 'x']);
    await rows.add(INSERT, [1000, file]);
    await rows.add(INSERT, [1001, 'y']);
    await rows.add('INSERT INTO u (id) VALUES', [7]);
    await rows.finish();
    expect(writes.map((write) => write.sql.split('), (').length)).toEqual([ROWS_PER_STATEMENT, 1, 1, 1, 1]);
    expect(writes[1]).toEqual({ sql: 'INSERT INTO t (id, v) VALUES (?, ?)', params: [ROWS_PER_STATEMENT, 'x'] });
    expect(writes[2]).toEqual({ sql: 'INSERT INTO t (id, v) VALUES (?, ?)', params: [1000, file] });
    expect(writes[4]).toEqual({ sql: 'INSERT INTO u (id) VALUES (?)', params: [7] });
    expect(writes[0]?.params.slice(0, 4)).toEqual([0, 'x', 1, 'x']);
  });

  it('sends each batch right behind the one before, at most IN_FLIGHT unanswered, in the order the rows were added', async () => {
    const host = slowHost();
    const rows = new RowBatches(host.prepare);
    const total = (IN_FLIGHT + 1) * BATCH_ROWS + 1;
    let added = 0;
    const adding = (async () => {
      for (; added < total; added++) await rows.add(INSERT, [added, 'x']);
    })();
    await settle();
    // IN_FLIGHT batches are on their way; the next is encoded and waits for one of them to answer.
    expect(host.sent.map((ids) => ids.length)).toEqual(new Array(IN_FLIGHT).fill(BATCH_ROWS));
    expect(host.encoded.length).toBe(IN_FLIGHT + 1);
    await adding;
    host.answer(0);
    await settle();
    expect(host.sent.length).toBe(IN_FLIGHT + 1);
    const finishing = rows.finish();
    await settle();
    expect(host.sent.length).toBe(IN_FLIGHT + 1);
    host.answer(1);
    await settle();
    expect(host.sent.length).toBe(IN_FLIGHT + 2);
    for (let batch = 2; batch < IN_FLIGHT + 2; batch++) host.answer(batch);
    await finishing;
    expect(host.sent.flat()).toEqual(Array.from({ length: total }, (_, n) => n));
  });

  it.each([
    ['its values', (rows: RowBatches, id: number) => rows.add(INSERT, [id, 'a'.repeat(BATCH_CHARS / 2)])],
    ['the staged files its rows name', (rows: RowBatches, id: number) => rows.add(INSERT, [id, new StagedFileRef(`${id}.enc`)], BATCH_FILE_BYTES / 2)],
  ])('sends a batch once %s reach the size, whatever the count of its rows', async (_what, add) => {
    const host = slowHost();
    const rows = new RowBatches(host.prepare);
    await add(rows, 1);
    expect(host.sent).toEqual([]);
    const second = add(rows, 2);
    await settle();
    expect(host.sent).toEqual([[1, 2]]);
    host.answer(0);
    await second;
    await rows.finish();
  });

  it.each([
    ['the batch before it fails', new Error('UNIQUE constraint failed: t.id'), 'UNIQUE constraint failed'],
    ['the batch before it succeeds', undefined, 'bind'],
  ])('reports the first failure in sending order and sends nothing after it: %s', async (_case, before, reported) => {
    const host = slowHost();
    const rows = new RowBatches(host.prepare);
    await rows.add(INSERT, [1, 'x']);
    const first = rows.flush();
    // A batch that cannot be encoded fails in its turn, after the batch before it.
    await rows.add(INSERT, [-1, 'x']);
    const second = rows.flush();
    await first;
    host.answer(0, before);
    await second;
    await rows.add(INSERT, [4, 'x']);
    await expect(rows.finish()).rejects.toThrow(reported);
    expect(host.sent).toEqual([[1]]);
  });
});
