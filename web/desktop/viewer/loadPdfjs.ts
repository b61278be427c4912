// pdf.js, loaded from the embedded files when the first PDF opens and kept for the life of the page.

export interface PdfViewport {
  width: number;
  height: number;
}

export interface PdfPage {
  getViewport(options: { scale: number }): PdfViewport;
  render(options: {
    canvas: null;
    canvasContext: CanvasRenderingContext2D;
    viewport: PdfViewport;
    transform?: number[];
  }): { promise: Promise<void> };
  cleanup(): unknown;
}

export interface PdfDocument {
  numPages: number;
  getPage(pageNumber: number): Promise<PdfPage>;
}

export interface PdfLoadingTask {
  promise: Promise<PdfDocument>;
  destroy(): Promise<void>;
}

export interface Pdfjs {
  getDocument(source: { data: Uint8Array } & typeof PDF_OPTIONS): PdfLoadingTask;
}

declare global {
  interface Window {
    __bryndlemarPdfjs?: Pdfjs;
  }
}

export const PDF_OPTIONS = {
  cMapUrl: '/pdfjs/cmaps/',
  cMapPacked: true,
  standardFontDataUrl: '/pdfjs/standard_fonts/',
  isEvalSupported: false,
  enableXfa: false,
};

export const PDFJS_LOADER = '/pdfjs/load.mjs';
export const PDFJS_READY_EVENT = 'bryndlemar-pdfjs-ready';

// pdf.js reads text through `for await` over a ReadableStream, which this web view's streams do
// not support; without it, reading a page's text fails.
export function installStreamIteration(): void {
  if (typeof ReadableStream === 'undefined') return;
  const proto = ReadableStream.prototype as ReadableStream<unknown> & { [Symbol.asyncIterator]?: unknown };
  if (typeof proto[Symbol.asyncIterator] === 'function') return;
  Object.defineProperty(proto, Symbol.asyncIterator, {
    configurable: true,
    writable: true,
    value: async function* iterate(this: ReadableStream<unknown>) {
      const reader = this.getReader();
      try {
        for (;;) {
          const { done, value } = await reader.read();
          if (done) return;
          yield value;
        }
      } finally {
        reader.releaseLock();
      }
    },
  });
}

let inFlight: Promise<Pdfjs> | null = null;

export function loadPdfjs(timeoutMs = 15_000): Promise<Pdfjs> {
  const loaded = window.__bryndlemarPdfjs;
  if (loaded) return Promise.resolve(loaded);
  if (inFlight) return inFlight;

  installStreamIteration();
  const load = new Promise<Pdfjs>((resolve, reject) => {
    const forget = () => {
      if (inFlight === load) inFlight = null;
    };
    const timer = setTimeout(() => {
      forget();
      reject(new Error('pdf.js took too long to load'));
    }, timeoutMs);
    window.addEventListener(
      PDFJS_READY_EVENT,
      () => {
        clearTimeout(timer);
        const pdfjs = window.__bryndlemarPdfjs;
        if (pdfjs) resolve(pdfjs);
        // This load stays the one in flight: pdf.js is there but unusable for the life of the page.
        else reject(new Error('pdf.js did not load'));
      },
      { once: true },
    );
    const script = document.createElement('script');
    script.type = 'module';
    script.src = PDFJS_LOADER;
    script.addEventListener('error', () => {
      clearTimeout(timer);
      forget();
      reject(new Error('pdf.js could not be loaded'));
    });
    document.head.append(script);
  });
  inFlight = load;
  return load;
}
