import { Channel, EncodedArgs, invoke, IpcTransportError, listen, MESSAGE_ARGUMENTS_LIMIT } from './ipc';

type Posted = { cmd: string; args: string };

function fakeHost(answer: (message: Posted) => unknown) {
  const posted: Posted[] = [];
  window.webkit = {
    messageHandlers: {
      bryndlemar: {
        postMessage: async (message: unknown) => {
          posted.push(message as Posted);
          return answer(message as Posted);
        },
      },
    },
  };
  return posted;
}

afterEach(() => {
  delete window.webkit;
});

describe('invoke', () => {
  it('sends JSON arguments with their JSON forms, also when encoded ahead, and resolves with the answer', async () => {
    const posted = fakeHost(() => ({ ok: { lastInsertRowId: 3, changes: 1 } }));
    const ref = { toJSON: () => ({ stagedFile: 'a.enc' }) };
    const args = { sql: 'x', params: [ref, Number.NaN, 1.5] };
    await expect(invoke('db_run', args)).resolves.toEqual({
      lastInsertRowId: 3,
      changes: 1,
    });
    await invoke('db_run', new EncodedArgs(args));
    const text = '{"sql":"x","params":[{"stagedFile":"a.enc"},null,1.5]}';
    expect(posted).toEqual([{ cmd: 'db_run', args: text }, { cmd: 'db_run', args: text }]);
  });

  it.each([
    ['a store error object', { code: 'read-only', message: 'The desktop copy is read-only.' }],
    ['a bare code', 'no_access'],
    ['a plain text', 'Command nope not allowed by ACL'],
  ])('rejects with %s exactly as the host sent it', async (_what, error) => {
    fakeHost(() => ({ err: error }));
    await expect(invoke('db_open')).rejects.toEqual(error);
  });

  it('reports a missing or failing bridge as a transport error', async () => {
    await expect(invoke('db_open')).rejects.toBeInstanceOf(IpcTransportError);
    window.webkit = { messageHandlers: { bryndlemar: { postMessage: () => Promise.reject(new Error('gone')) } } };
    await expect(invoke('db_open')).rejects.toMatchObject({ code: 'ipc' });
  });

  it('posts bytes to the app origin with their headers and reads raw answers', async () => {
    const calls: { url: string; init: RequestInit }[] = [];
    // jsdom has no Response: a minimal stand-in with what the client reads.
    const reply = (status: number, type: string, body: string | Uint8Array) => ({
      ok: status < 300,
      status,
      headers: { get: (name: string) => (name === 'content-type' ? type : null) },
      text: async () => String(body),
      arrayBuffer: async () => (body as Uint8Array).buffer,
    });
    const replies = [
      reply(200, 'application/json', 'null'),
      reply(200, 'application/octet-stream', new Uint8Array([7, 8, 9])),
      reply(400, 'application/json', '{"code":"import","message":"No file name."}'),
    ];
    global.fetch = jest.fn(async (url: RequestInfo | URL, init?: RequestInit) => {
      calls.push({ url: String(url), init: init ?? {} });
      return replies.shift() as unknown as Response;
    }) as typeof fetch;

    await expect(
      invoke('import_stage_write', new Uint8Array([1, 2, 3]), { headers: { 'bd-name': 'a.enc', 'bd-append': '1' } }),
    ).resolves.toBeNull();
    expect(calls[0]!.url).toBe('/__ipc/import_stage_write');
    expect(calls[0]!.init.headers).toEqual({
      'bd-name': 'a.enc',
      'bd-append': '1',
      'content-type': 'application/octet-stream',
    });

    const bytes = await invoke<ArrayBuffer>('import_read', { offset: 0, length: 3 });
    expect([...new Uint8Array(bytes)]).toEqual([7, 8, 9]);
    expect(calls[1]!.init.body).toBe('{"offset":0,"length":3}');

    await expect(invoke('import_stage_write', new Uint8Array([1]))).rejects.toEqual({
      code: 'import',
      message: 'No file name.',
    });
  });

  it('takes answers that can be large as response bodies, with the error forms of a message', async () => {
    const posted = fakeHost(() => ({ ok: null }));
    const calls: { url: string; init: RequestInit }[] = [];
    const reply = (status: number, body: string) => ({
      ok: status < 300,
      status,
      headers: { get: (name: string) => (name === 'content-type' ? 'application/json' : null) },
      text: async () => body,
    });
    const listing = '[{"name":"j-0000000001.bd","isDirectory":false,"size":0,"downloaded":true}]';
    const replies = [reply(200, '[{"id":"a"},{"id":"b"}]'), reply(400, '{"code":"read-only","message":"No."}'), reply(400, '"no_access"'), reply(200, listing), reply(200, '[]')];
    global.fetch = jest.fn(async (url: RequestInfo | URL, init?: RequestInit) => {
      calls.push({ url: String(url), init: init ?? {} });
      return replies.shift() as unknown as Response;
    }) as typeof fetch;

    await expect(invoke('db_all', { sql: 'SELECT id FROM t', params: [] })).resolves.toEqual([{ id: 'a' }, { id: 'b' }]);
    expect(calls[0]).toEqual({ url: '/__ipc/db_all', init: { method: 'POST', headers: { 'content-type': 'application/json' }, body: '{"sql":"SELECT id FROM t","params":[]}' } });
    await expect(invoke('db_all', { sql: 'x', params: [] })).rejects.toEqual({ code: 'read-only', message: 'No.' });
    await expect(invoke('sync_folder_read', { token: 't', path: 'p' })).rejects.toBe('no_access');
    await expect(invoke('sync_folder_list', { token: 't', path: 'd' })).resolves.toEqual(JSON.parse(listing));
    // So do large arguments.
    await expect(invoke('db_run_batch', new EncodedArgs({ writes: [] }))).resolves.toEqual([]);
    expect(calls[4]).toEqual({ url: '/__ipc/db_run_batch', init: { method: 'POST', headers: { 'content-type': 'application/json' }, body: '{"writes":[]}' } });
    // A small answer stays a message, and so do arguments that must keep their sending order.
    await invoke('db_first', { sql: 'SELECT 1', params: [] });
    await invoke('db_run_batch', new EncodedArgs({ writes: [] }), { inOrder: true });
    expect(posted).toEqual([
      { cmd: 'db_first', args: '{"sql":"SELECT 1","params":[]}' },
      { cmd: 'db_run_batch', args: '{"writes":[]}' },
    ]);
    expect(calls.length).toBe(5);
  });

  it('sends arguments too long for a message as a request, after the in-order calls before them have answered and before those after', async () => {
    const events: string[] = [];
    const answers: (() => void)[] = [];
    window.webkit = {
      messageHandlers: {
        bryndlemar: {
          postMessage: (message: unknown) => {
            events.push(`message ${(message as Posted).cmd}`);
            return new Promise((resolve) => answers.push(() => resolve({ ok: (message as Posted).cmd })));
          },
        },
      },
    };
    global.fetch = jest.fn((url: RequestInfo | URL, init?: RequestInit) => {
      events.push(`request ${String(url)} ${String(init?.body).length}`);
      return new Promise((resolve) =>
        answers.push(() =>
          resolve({ ok: true, status: 200, headers: { get: () => 'application/json' }, text: async () => '"big"' } as unknown as Response),
        ),
      );
    }) as typeof fetch;
    const long = new EncodedArgs({ sql: 'x'.repeat(MESSAGE_ARGUMENTS_LIMIT) });
    const length = long.text.length;
    const answerNext = async () => {
      answers.shift()!();
      for (let i = 0; i < 10; i++) await Promise.resolve();
    };

    const alone = invoke('db_exec', long);
    expect(events).toEqual([`request /__ipc/db_exec ${length}`]);
    await answerNext();
    await expect(alone).resolves.toBe('big');
    events.length = 0;

    const calls = [
      invoke('db_run_batch', new EncodedArgs({ writes: [] }), { inOrder: true }),
      invoke('db_run_batch', long, { inOrder: true }),
      invoke('db_all', { sql: 'SELECT 1', params: [] }, { inOrder: true }),
    ];
    await Promise.resolve();
    expect(events).toEqual(['message db_run_batch']);
    await answerNext();
    expect(events).toEqual(['message db_run_batch', `request /__ipc/db_run_batch ${length}`]);
    await answerNext();
    expect(events).toEqual(['message db_run_batch', `request /__ipc/db_run_batch ${length}`, 'message db_all']);
    await answerNext();
    await expect(Promise.all(calls)).resolves.toEqual(['db_run_batch', 'big', 'db_all']);
    // With nothing large on its way, an in-order call is a message again, sent at once.
    void invoke('db_all', { sql: 'SELECT 2', params: [] }, { inOrder: true });
    expect(events[events.length - 1]).toBe('message db_all');
  });
});

describe('events and channels', () => {
  it('hands host events to every listener until it unlistens', async () => {
    const posted = fakeHost(() => ({ ok: null }));
    const first: unknown[] = [];
    const second: unknown[] = [];
    const stopFirst = await listen<string>('desktop-menu', (e) => first.push(e.payload));
    await listen<string>('desktop-menu', (e) => second.push(e.payload));
    await listen('lock-now', () => {
      throw new Error('a failing handler');
    });

    window.__BRYNDLEMAR_IPC__!.event('desktop-menu', '"lock"');
    window.__BRYNDLEMAR_IPC__!.event('lock-now', '"sleep"');
    stopFirst();
    window.__BRYNDLEMAR_IPC__!.event('desktop-menu', '"print"');
    window.__BRYNDLEMAR_IPC__!.event('nobody-listens', '1');

    expect(first).toEqual(['lock']);
    expect(second).toEqual(['lock', 'print']);
    expect(posted.map((p) => p.cmd)).toEqual([
      'plugin:event|listen',
      'plugin:event|listen',
      'plugin:event|listen',
      'plugin:event|unlisten',
    ]);
  });

  it('hands an event that comes while the subscription is on its way to the host to the new listener', async () => {
    let answer!: (value: unknown) => void;
    fakeHost(() => new Promise((resolve) => (answer = resolve)));
    const got: unknown[] = [];
    const subscribed = listen<string>('desktop-import-file', (e) => got.push(e.payload));
    window.__BRYNDLEMAR_IPC__!.event('desktop-import-file', '"phone.bryndlemar"');
    answer({ ok: 1 });
    const stop = await subscribed;
    stop();
    window.__BRYNDLEMAR_IPC__!.event('desktop-import-file', '"later.bryndlemar"');
    expect(got).toEqual(['phone.bryndlemar']);
  });

  it('a failed subscription rejects and delivers nothing', async () => {
    fakeHost(() => ({ err: 'Command plugin:event|listen not allowed by ACL' }));
    const got: unknown[] = [];
    await expect(listen('desktop-menu', (e) => got.push(e))).rejects.toBeDefined();
    window.__BRYNDLEMAR_IPC__!.event('desktop-menu', '"lock"');
    expect(got).toEqual([]);
  });

  it('delivers channel messages in the host order even when they arrive out of order', () => {
    const got: unknown[] = [];
    const channel = new Channel<{ type: string }>((m) => {
      got.push(m.type);
      if (m.type === 'data') throw new Error('handler failure');
    });
    expect(channel.toJSON()).toBe(`__CHANNEL__:${channel.id}`);
    const deliver = window.__BRYNDLEMAR_IPC__!.channel;
    deliver(channel.id, 1, '{"type":"data"}');
    expect(got).toEqual([]);
    deliver(channel.id, 0, '{"type":"accepted"}');
    deliver(channel.id, 2, '{"type":"closed"}');
    channel.close();
    deliver(channel.id, 3, '{"type":"late"}');
    expect(got).toEqual(['accepted', 'data', 'closed']);
  });

  it('settles each delivery once its handler is done with the message, so the host knows what the page took', async () => {
    let release!: () => void;
    const channel = new Channel<{ n: number }>((m) => (m.n === 0 ? new Promise<void>((resolve) => (release = resolve)) : undefined));
    const deliver = window.__BRYNDLEMAR_IPC__!.channel;
    const settled: number[] = [];
    // The second message comes first and waits for the first; each settles with its own handler.
    void Promise.resolve(deliver(channel.id, 1, '{"n":1}')).then(() => settled.push(1));
    void Promise.resolve(deliver(channel.id, 0, '{"n":0}')).then(() => settled.push(0));
    await new Promise((r) => setTimeout(r, 0));
    expect(settled).toEqual([1]);
    release();
    await new Promise((r) => setTimeout(r, 0));
    expect(settled).toEqual([1, 0]);
    // A message still waiting for an earlier one when the channel closes counts as taken.
    const waiting = deliver(channel.id, 5, '{"n":5}');
    channel.close();
    await expect(waiting).resolves.toBeUndefined();
  });
});
