import { StatementPipe, STATEMENTS_IN_FLIGHT } from './statementPipe';

// A host that answers only when told to, and records what was sent.
function slowHost() {
  const sent: number[] = [];
  const answers = new Map<number, { resolve: () => void; reject: (error: Error) => void }>();
  return {
    sent,
    run: (n: number) => () => {
      sent.push(n);
      return new Promise<void>((resolve, reject) => answers.set(n, { resolve, reject }));
    },
    answer(n: number, error?: Error) {
      const answer = answers.get(n);
      if (!answer) throw new Error(`statement ${n} was not sent`);
      if (error) answer.reject(error);
      else answer.resolve();
    },
  };
}

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

describe('sending statements ahead of their answers', () => {
  it('sends in order, never more than the window ahead, and finishes once all have answered', async () => {
    const host = slowHost();
    const pipe = new StatementPipe();
    const sending = (async () => {
      for (let n = 0; n < STATEMENTS_IN_FLIGHT + 3; n++) await pipe.send(host.run(n));
    })();
    await flush();
    expect(host.sent).toEqual(Array.from({ length: STATEMENTS_IN_FLIGHT }, (_, n) => n));
    host.answer(0);
    host.answer(1);
    await flush();
    expect(host.sent.length).toBe(STATEMENTS_IN_FLIGHT + 2);
    for (let n = 2; n < STATEMENTS_IN_FLIGHT + 3; n++) {
      await flush();
      host.answer(n);
    }
    await sending;
    await pipe.finish();
    expect(host.sent).toEqual(Array.from({ length: STATEMENTS_IN_FLIGHT + 3 }, (_, n) => n));
  });

  it('reports the first failure in sending order and sends nothing once it is known', async () => {
    const host = slowHost();
    const pipe = new StatementPipe();
    for (let n = 0; n < 3; n++) await pipe.send(host.run(n));
    // The later statement fails first; the earlier failure is still the one reported.
    host.answer(2, new Error('UNIQUE constraint failed: later'));
    host.answer(0);
    host.answer(1, new Error('UNIQUE constraint failed: first'));
    await expect(pipe.finish()).rejects.toThrow('first');
    await pipe.send(host.run(3));
    expect(host.sent).toEqual([0, 1, 2]);
    await expect(pipe.finish()).rejects.toThrow('first');
  });

  it('takes a statement that fails before it is sent as the failure', async () => {
    const pipe = new StatementPipe();
    await pipe.send(() => Promise.resolve());
    await pipe.send(() => {
      throw new Error('bind');
    });
    await expect(pipe.finish()).rejects.toThrow('bind');
  });
});
