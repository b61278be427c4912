import type { BatchWrite } from '../database/desktopDatabase';
import { BATCH_CHARS, BATCH_ROWS, RowBatches } from './rowBatches';

// A host that answers each batch only when told to, and records what was encoded and sent.
function slowHost() {
  const encoded: number[][] = [];
  const sent: number[][] = [];
  const answers: { resolve: () => void; reject: (error: Error) => void }[] = [];
  return {
    encoded,
    sent,
    prepare: (writes: BatchWrite[]) => {
      const ids = writes.map((write) => write.params[0] as number);
      if (ids.includes(-1)) throw new Error('bind');
      encoded.push(ids);
      return () => {
        sent.push(ids);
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
const write = (id: number, text = 'x'): BatchWrite => ({ sql: 'INSERT INTO t VALUES (?, ?)', params: [id, text] });

describe('sending an import’s rows in batches', () => {
  it('encodes the next batch while one is on its way, sends it only once that one answered, in order', async () => {
    const host = slowHost();
    const rows = new RowBatches(host.prepare);
    let added = 0;
    const adding = (async () => {
      for (; added < 3 * BATCH_ROWS + 1; added++) await rows.add(write(added));
    })();
    await settle();
    // The first batch is on its way, the second encoded behind it; the third waits to be filled.
    expect(host.sent.map((ids) => ids.length)).toEqual([BATCH_ROWS]);
    expect(host.encoded.map((ids) => ids.length)).toEqual([BATCH_ROWS, BATCH_ROWS]);
    expect(added).toBe(2 * BATCH_ROWS - 1);
    host.answer(0);
    await settle();
    expect(host.sent.length).toBe(2);
    host.answer(1);
    await adding;
    const finishing = rows.finish();
    await settle();
    host.answer(2);
    await settle();
    host.answer(3);
    await finishing;
    expect(host.sent.flat()).toEqual(Array.from({ length: 3 * BATCH_ROWS + 1 }, (_, n) => n));
  });

  it('sends a batch once its values reach the size, whatever the count of its rows', async () => {
    const host = slowHost();
    const rows = new RowBatches(host.prepare);
    await rows.add(write(1, 'a'.repeat(BATCH_CHARS / 2)));
    expect(host.sent).toEqual([]);
    const second = rows.add(write(2, 'b'.repeat(BATCH_CHARS / 2)));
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
    await rows.add(write(1));
    const first = rows.flush();
    // A batch that cannot be encoded fails in its turn, after the batch before it.
    await rows.add(write(-1));
    const second = rows.flush();
    await first;
    host.answer(0, before);
    await second;
    await rows.add(write(4));
    await expect(rows.finish()).rejects.toThrow(reported);
    expect(host.sent).toEqual([[1]]);
  });
});
