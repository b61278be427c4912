// The colour the page is drawn on, published as the document's theme colour. The host paints the
// window under the page and the cover it shows at every lock in it, and lifts that cover once the
// page has published, so the window shows one colour from start-up on and at every lock.
import { useLayoutEffect } from 'react';

import { useStandingBy } from '../../core/handOver';

const META_NAME = 'theme-color';

// The colour of the router's tree while it is mounted out of sight (core/handOver); the host would
// keep it for the next start's backdrop, though nobody saw it.
let heldBack: string | null = null;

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
 * A tree out of sight holds its colour back until it takes over (`publishHeldBackground`).
 */
export function usePublishedBackground(color: string | null): void {
  const standingBy = useStandingBy();
  useLayoutEffect(() => {
    if (color === null) return;
    if (standingBy()) heldBack = color;
    else publishBackground(color);
  }, [color, standingBy]);
}

/** Publishes what the tree that has just taken over held back, in the frame that shows it. */
export function publishHeldBackground(): void {
  if (heldBack !== null) publishBackground(heldBack);
  heldBack = null;
}
