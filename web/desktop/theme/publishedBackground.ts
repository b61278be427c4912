// The colour the page is drawn on, published as the document's theme colour. The host paints the
// window under the page and the cover it shows at every lock in it, and lifts that cover once the
// page has published, so the window shows one colour from start-up on and at every lock.
import { useLayoutEffect } from 'react';

const META_NAME = 'theme-color';

/** Sets the document's theme colour, adding its meta element the first time. */
export function publishBackground(color: string): void {
  if (typeof document === 'undefined') return;
  let meta = document.head.querySelector<HTMLMetaElement>(`meta[name="${META_NAME}"]`);
  if (!meta) {
    meta = document.createElement('meta');
    meta.name = META_NAME;
    document.head.appendChild(meta);
  }
  if (meta.content !== color) meta.content = color;
}

/**
 * Publishes color with each render that changes it, in the same frame as what the render shows, so
 * the host's cover comes down a frame sooner; null publishes nothing (the page is not settled yet).
 */
export function usePublishedBackground(color: string | null): void {
  useLayoutEffect(() => {
    if (color !== null) publishBackground(color);
  }, [color]);
}
