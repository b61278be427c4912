// The sealed-file worker: a large journal or snapshot is hashed and opened here, beside the page's
// thread, which Web Crypto's copies of a whole vault's bytes would otherwise hold. The bytes come
// and go as buffers that move, not copy. It holds a key only while it opens one file, and wipes
// the copy it was given.

/** From the page: the sealed bytes (nonce, ciphertext, tag), the record key and the additional data. */
export interface ToOpenWorker {
  sealed: ArrayBuffer;
  key: Uint8Array;
  additionalData: Uint8Array;
  /** Whether to take the SHA-256 of the sealed bytes too. */
  digest: boolean;
}

/** To the page: `ready` once it listens; then for each file its digest and the opened bytes, null where it did not open. */
export type FromOpenWorker = { t: 'ready' } | { t: 'opened'; digest: string | null; plain: ArrayBuffer | null };

const NONCE_BYTES = 12;
const TAG_BITS = 128;

function hex(bytes: Uint8Array): string {
  let text = '';
  for (const byte of bytes) text += byte.toString(16).padStart(2, '0');
  return text;
}

/** Opens one file; never fails, a file that does not open gives null. */
export async function openSealed(message: ToOpenWorker): Promise<FromOpenWorker> {
  const sealed = new Uint8Array(message.sealed);
  try {
    const digest = message.digest ? hex(new Uint8Array(await crypto.subtle.digest('SHA-256', sealed))) : null;
    let plain: ArrayBuffer | null = null;
    try {
      const key = await crypto.subtle.importKey('raw', message.key as Uint8Array<ArrayBuffer>, 'AES-GCM', false, ['decrypt']);
      const params = { name: 'AES-GCM', iv: sealed.subarray(0, NONCE_BYTES), additionalData: message.additionalData as Uint8Array<ArrayBuffer>, tagLength: TAG_BITS };
      plain = await crypto.subtle.decrypt(params, key, sealed.subarray(NONCE_BYTES));
    } catch {
      plain = null;
    }
    return { t: 'opened', digest, plain };
  } finally {
    message.key.fill(0);
  }
}

interface WorkerScope {
  onmessage: ((event: { data: ToOpenWorker }) => void) | null;
  postMessage(message: FromOpenWorker, transfer?: ArrayBuffer[]): void;
}

const scope = globalThis as unknown as WorkerScope;
if (typeof (globalThis as { WorkerGlobalScope?: unknown }).WorkerGlobalScope !== 'undefined') {
  scope.onmessage = (event) => {
    void openSealed(event.data).then((answer) => scope.postMessage(answer, answer.t === 'opened' && answer.plain ? [answer.plain] : []));
  };
  scope.postMessage({ t: 'ready' });
}
