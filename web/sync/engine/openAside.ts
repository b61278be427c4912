// Large sealed files are hashed and opened in a worker beside the page's thread (openWorker.ts):
// Web Crypto copies the bytes it is given and the bytes it gives back, and for a journal that
// holds a whole vault each copy holds the thread. Where no worker starts (the unit tests, a run in
// Node, a page that cannot load it) the caller opens the file itself.

import type { FromOpenWorker, ToOpenWorker } from './openWorker';

export const OPEN_WORKER_URL = '/openworker/openWorker.mjs';
/** Files from this size on are opened aside. */
export const OPEN_ASIDE_BYTES = 1024 * 1024;
// How long a worker may take to say it listens; a loaded machine starts one slowly.
const START_MS = 15_000;

interface OpenWorker {
  onmessage: ((event: { data: FromOpenWorker }) => void) | null;
  onerror: ((event: unknown) => void) | null;
  postMessage(message: ToOpenWorker, transfer: ArrayBuffer[]): void;
  terminate(): void;
}

type WorkerMaker = () => OpenWorker | null;

function pageWorker(): OpenWorker | null {
  if (typeof Worker !== 'function') return null;
  return new Worker(OPEN_WORKER_URL, { type: 'module' }) as unknown as OpenWorker;
}

let makeWorker: WorkerMaker = pageWorker;
// Once a worker failed to start, the page opens its files itself until it is loaded again.
let startable = true;

/** For tests: another maker of workers; without one, the page's own. */
export function setOpenWorkerMaker(maker: WorkerMaker = pageWorker): void {
  makeWorker = maker;
  startable = true;
}

async function startedWorker(): Promise<OpenWorker | null> {
  if (!startable) return null;
  let worker: OpenWorker | null;
  try {
    worker = makeWorker();
  } catch {
    worker = null;
  }
  if (!worker) return null;
  const started = worker;
  const ready = await new Promise<boolean>((resolve) => {
    const timer = setTimeout(() => resolve(false), START_MS);
    started.onmessage = (event) => {
      if (event.data.t !== 'ready') return;
      clearTimeout(timer);
      resolve(true);
    };
    started.onerror = () => {
      clearTimeout(timer);
      resolve(false);
    };
  });
  if (!ready) {
    started.terminate();
    startable = false;
    return null;
  }
  return started;
}

/** What a file opened aside gave: its digest where asked for, and its opened bytes, null where it did not open. */
export interface OpenedAside {
  digest: string | null;
  plain: Uint8Array | null;
}

/**
 * The SHA-256 (where asked for, in hexadecimal) and the opened bytes of a sealed file, taken in a
 * worker; null where no worker could take it, and the bytes are still the caller's. Otherwise they
 * have moved to the worker and are gone here. Fails when the worker failed with the bytes.
 */
export async function openAside(sealed: Uint8Array, key: Uint8Array, additionalData: Uint8Array, digest: boolean): Promise<OpenedAside | null> {
  const worker = await startedWorker();
  if (!worker) return null;
  try {
    // Only a buffer the bytes fill alone can move; the key goes as a copy of its own that moves
    // too, so that none is left behind here.
    const whole = sealed.byteOffset === 0 && sealed.byteLength === sealed.buffer.byteLength;
    const buffer = (whole ? sealed.buffer : sealed.slice().buffer) as ArrayBuffer;
    const keyCopy = key.slice();
    const answer = await new Promise<FromOpenWorker>((resolve, reject) => {
      worker.onmessage = (event) => resolve(event.data);
      worker.onerror = () => reject(new Error('The sealed-file worker failed.'));
      worker.postMessage({ sealed: buffer, key: keyCopy, additionalData, digest }, [buffer, keyCopy.buffer as ArrayBuffer]);
    });
    if (answer.t !== 'opened') throw new Error('The sealed-file worker answered out of turn.');
    return { digest: answer.digest, plain: answer.plain ? new Uint8Array(answer.plain) : null };
  } finally {
    worker.terminate();
  }
}
