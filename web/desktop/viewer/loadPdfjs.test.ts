import type { Pdfjs } from './loadPdfjs';

type Loader = typeof import('./loadPdfjs');

// Each test gets the module afresh: it remembers its load for the life of the page.
function freshLoader(): Loader {
  let loader!: Loader;
  jest.isolateModules(() => {
    loader = jest.requireActual<Loader>('./loadPdfjs');
  });
  return loader;
}

const scripts = () => [...document.head.querySelectorAll('script[src="/pdfjs/load.mjs"]')] as HTMLScriptElement[];
const fakeModule = { getDocument: jest.fn() } as unknown as Pdfjs;

afterEach(() => {
  jest.useRealTimers();
  delete window.__bryndlemarPdfjs;
  for (const script of scripts()) script.remove();
});

describe('loadPdfjs', () => {
  it('appends the loader once as a module and gives the module its ready event announces', async () => {
    const { loadPdfjs } = freshLoader();
    const first = loadPdfjs();
    const second = loadPdfjs();
    expect(second).toBe(first);
    expect(scripts()).toHaveLength(1);
    expect(scripts()[0]?.type).toBe('module');
    window.__bryndlemarPdfjs = fakeModule;
    window.dispatchEvent(new Event('bryndlemar-pdfjs-ready'));
    await expect(first).resolves.toBe(fakeModule);
    await expect(loadPdfjs()).resolves.toBe(fakeModule);
    expect(scripts()).toHaveLength(1);
  });

  it('fails at once when the loader cannot be fetched, and tries again next time', async () => {
    const { loadPdfjs } = freshLoader();
    const load = loadPdfjs();
    scripts()[0]?.dispatchEvent(new Event('error'));
    await expect(load).rejects.toThrow('pdf.js could not be loaded');
    void loadPdfjs().catch(() => {});
    expect(scripts()).toHaveLength(2);
  });

  it('keeps failing the same way after a ready event without the module', async () => {
    const { loadPdfjs } = freshLoader();
    const load = loadPdfjs();
    window.dispatchEvent(new Event('bryndlemar-pdfjs-ready'));
    await expect(load).rejects.toThrow('pdf.js did not load');
    await expect(loadPdfjs()).rejects.toThrow('pdf.js did not load');
    expect(scripts()).toHaveLength(1);
  });

  it('gives up after the timeout and forgets that load', async () => {
    jest.useFakeTimers();
    const { loadPdfjs } = freshLoader();
    const load = loadPdfjs(15_000);
    jest.advanceTimersByTime(15_000);
    await expect(load).rejects.toThrow('pdf.js took too long to load');
    expect(loadPdfjs()).not.toBe(load);
  });

  it('makes streams iterable with for await, which pdf.js reads page text with', async () => {
    const { installStreamIteration } = freshLoader();
    if (typeof ReadableStream === 'undefined') {
      const { ReadableStream: NodeStream } = jest.requireActual<typeof import('node:stream/web')>('node:stream/web');
      Object.assign(globalThis, { ReadableStream: NodeStream });
    }
    const proto = ReadableStream.prototype as unknown as Record<symbol, unknown>;
    const native = proto[Symbol.asyncIterator];
    delete proto[Symbol.asyncIterator];
    try {
      installStreamIteration();
      const stream = new ReadableStream<number>({
        start(controller) {
          controller.enqueue(1);
          controller.enqueue(2);
          controller.close();
        },
      });
      const seen: number[] = [];
      for await (const value of stream as unknown as AsyncIterable<number>) seen.push(value);
      expect(seen).toEqual([1, 2]);
      expect(stream.locked).toBe(false);
    } finally {
      if (native) Object.defineProperty(proto, Symbol.asyncIterator, { value: native, configurable: true, writable: true });
    }
  });
});
