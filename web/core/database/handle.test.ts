import { useFakeHost } from '../../test/fakeHost';

jest.mock('../host/ipc', () => jest.requireActual('../../test/fakeHost').fakeIpc);

const host = useFakeHost();

// Each test is a fresh page: the shared handle is module state.
function freshPage(): typeof import('./handle') {
  let handle!: typeof import('./handle');
  jest.isolateModules(() => {
    handle = require('./handle');
  });
  return handle;
}

describe('getDatabase', () => {
  it('shares one opening between concurrent first calls', async () => {
    const { getDatabase } = freshPage();
    const release = host.pause('db_open');
    const first = getDatabase();
    const second = getDatabase();
    release();
    const [a, b] = await Promise.all([first, second]);
    expect(a).toBe(b);
    await expect(getDatabase()).resolves.toBe(a);
    expect(host.calls.filter((c) => c.cmd === 'db_open')).toHaveLength(1);
  });

  it('reports a failed opening as DatabaseError and starts over on the next call', async () => {
    const { getDatabase } = freshPage();
    host.failNext('db_open', { code: 'keyring-unavailable', message: 'No keyring.' });
    await expect(getDatabase()).rejects.toMatchObject({
      name: 'DatabaseError',
      message: 'Failed to open the desktop database: No keyring.',
    });
    await expect(getDatabase()).resolves.toBeDefined();
    expect(host.calls.filter((c) => c.cmd === 'db_open')).toHaveLength(2);
  });

  it('closes and forgets the handle on closeDatabase', async () => {
    const { getDatabase, closeDatabase } = freshPage();
    const first = await getDatabase();
    await closeDatabase();
    expect(host.calls.at(-1)?.cmd).toBe('db_close');
    await expect(getDatabase()).resolves.not.toBe(first);
  });
});
