import { createHash } from 'node:crypto';

import { OPEN_ASIDE_BYTES, setOpenWorkerMaker } from './openAside';
import { openSealed, type FromOpenWorker, type ToOpenWorker } from './openWorker';
import { openFileDigested, sealFile } from './sealing';
import { deriveSyncKeys, type SyncKeys } from './syncKeys';

const SYNC = 'c'.repeat(32);
const DEVICE = 'd'.repeat(32);

let keys: SyncKeys;
let journal: Uint8Array;
const value = Array.from({ length: 20_000 }, (_, i) => ({ n: i, text: `a "line", [${i}] of the journal \\ é` }));
beforeAll(async () => {
  keys = await deriveSyncKeys(new Uint8Array(32).map((_, i) => i + 1));
  journal = await sealFile(keys, 'journal', SYNC, DEVICE, 3, value);
});
afterEach(() => setOpenWorkerMaker());

const sha256 = (bytes: Uint8Array) => createHash('sha256').update(bytes).digest('hex');

type FakeWorker = ReturnType<typeof worker>;
// A worker in this process, as the page's would be: it says it listens, then opens what it gets.
function worker(behaviour: 'opens' | 'never starts' | 'fails on a file' = 'opens', seen: ToOpenWorker[] = []) {
  const made = {
    onmessage: null as ((event: { data: FromOpenWorker }) => void) | null,
    onerror: null as ((event: unknown) => void) | null,
    terminated: false,
    postMessage(message: ToOpenWorker) {
      seen.push(message);
      if (behaviour === 'fails on a file') setTimeout(() => made.onerror?.({}), 0);
      else void openSealed(message).then((answer) => made.onmessage?.({ data: answer }));
    },
    terminate() {
      made.terminated = true;
    },
  };
  setTimeout(() => (behaviour === 'never starts' ? made.onerror?.({}) : made.onmessage?.({ data: { t: 'ready' } })), 0);
  return made;
}

// Every worker made, in order.
function makeWorkers(behaviour?: Parameters<typeof worker>[0], seen: ToOpenWorker[] = []) {
  const made: FakeWorker[] = [];
  const maker = jest.fn(() => made[made.push(worker(behaviour, seen)) - 1] ?? null);
  setOpenWorkerMaker(maker);
  return { made, maker };
}

describe('opening a large sealed file aside', () => {
  it('gives the value and digest that opening it here gives, and wipes the key it handed over', async () => {
    expect(journal.length).toBeGreaterThanOrEqual(OPEN_ASIDE_BYTES);
    setOpenWorkerMaker(() => null);
    const here = await openFileDigested(keys, 'journal', SYNC, DEVICE, 3, journal.slice(), true);
    expect(here).toEqual({ opened: true, digest: sha256(journal), value });

    const seen: ToOpenWorker[] = [];
    const { made } = makeWorkers('opens', seen);
    expect(await openFileDigested(keys, 'journal', SYNC, DEVICE, 3, journal.slice(), true)).toEqual(here);
    expect(seen).toHaveLength(1);
    expect([...(seen[0] as ToOpenWorker).key].every((byte) => byte === 0)).toBe(true);
    expect(made.map((one) => one.terminated)).toEqual([true]);
    // Bound to its place: as another number it does not open, and its digest is still taken.
    expect(await openFileDigested(keys, 'journal', SYNC, DEVICE, 4, journal.slice(), true)).toEqual({ opened: false, digest: sha256(journal) });
  });

  it('opens the file here when no worker starts, and from then on asks for none', async () => {
    const { maker } = makeWorkers('never starts');
    expect(await openFileDigested(keys, 'journal', SYNC, DEVICE, 3, journal.slice(), false)).toEqual({ opened: true, digest: null, value });
    expect(await openFileDigested(keys, 'journal', SYNC, DEVICE, 3, journal.slice(), false)).toMatchObject({ opened: true });
    expect(maker).toHaveBeenCalledTimes(1);
  });

  it('counts a file whose worker failed once it had the bytes as not opened, with no digest, so that it is read again', async () => {
    makeWorkers('fails on a file');
    expect(await openFileDigested(keys, 'journal', SYNC, DEVICE, 3, journal.slice(), true)).toEqual({ opened: false, digest: null });
  });
});
