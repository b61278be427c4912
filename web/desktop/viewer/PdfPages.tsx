import { useEffect, useRef, useState } from 'react';

import { DESKTOP_COPY } from '../copy';
import { loadPdfjs, PDF_OPTIONS, type PdfDocument, type PdfLoadingTask } from './loadPdfjs';

export interface PdfPagesProps {
  bytes: Uint8Array;
  zoom: number;
  title: string;
  onFailed: () => void;
}

const DEFAULT_WIDTH = 900;
const MAX_WIDTH = 1100;

// Destroying inside a pdf.js callback can trip over its own bookkeeping: leave it a turn.
function destroyLater(task: PdfLoadingTask) {
  setTimeout(() => {
    task.destroy().catch(() => {});
  }, 0);
}

// The pages of a PDF, drawn one after another on canvases, again whenever the zoom changes.
export function PdfPages({ bytes, zoom, title, onFailed }: PdfPagesProps) {
  const container = useRef<HTMLDivElement>(null);
  const [document, setDocument] = useState<PdfDocument | null>(null);
  const failed = useRef(onFailed);
  failed.current = onFailed;

  useEffect(() => {
    let closed = false;
    let task: PdfLoadingTask | null = null;
    loadPdfjs()
      .then((pdfjs) => {
        if (closed) return;
        // pdf.js takes over the buffer it is given; the viewer keeps its own.
        task = pdfjs.getDocument({ data: bytes.slice(), ...PDF_OPTIONS });
        return task.promise.then((opened) => {
          if (!closed) setDocument(opened);
        });
      })
      .catch(() => {
        if (!closed) failed.current();
      });
    return () => {
      closed = true;
      if (task) destroyLater(task);
    };
  }, [bytes]);

  useEffect(() => {
    const box = container.current;
    if (!document || !box) return;
    let superseded = false;
    box.replaceChildren();
    const baseWidth = Math.min(box.clientWidth || DEFAULT_WIDTH, MAX_WIDTH);
    const ratio = window.devicePixelRatio || 1;

    (async () => {
      const count = document.numPages;
      for (let number = 1; number <= count; number++) {
        if (superseded) return;
        const page = await document.getPage(number);
        if (superseded) return;
        const scale = (baseWidth / page.getViewport({ scale: 1 }).width) * zoom;
        const viewport = page.getViewport({ scale });
        const canvas = window.document.createElement('canvas');
        canvas.width = Math.floor(viewport.width * ratio);
        canvas.height = Math.floor(viewport.height * ratio);
        Object.assign(canvas.style, {
          width: `${Math.floor(viewport.width)}px`,
          height: `${Math.floor(viewport.height)}px`,
          display: 'block',
          margin: '0 auto 16px',
          background: '#fff',
          borderRadius: '4px',
        });
        canvas.setAttribute('role', 'img');
        canvas.setAttribute('aria-label', `${title}, ${DESKTOP_COPY.viewer.page(number, count)}`);
        box.append(canvas);
        const context = canvas.getContext('2d');
        try {
          if (context) {
            await page.render({ canvas: null, canvasContext: context, viewport, transform: ratio !== 1 ? [ratio, 0, 0, ratio, 0, 0] : undefined })
              .promise;
          }
        } catch {
          // A page that cannot be drawn stays blank; the others still show.
        }
        page.cleanup();
      }
    })().catch(() => {
      if (!superseded) failed.current();
    });

    return () => {
      superseded = true;
      box.replaceChildren();
    };
  }, [document, zoom, title]);

  return <div ref={container} style={{ width: '100%' }} />;
}
