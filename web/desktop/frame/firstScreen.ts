// Tells the page's start that its first real screen is on the way to the window, so that the
// router's script, which the first screen does without, starts loading once that frame is painted.
// The window shows the page only once its background is published (the host's cover waits for it),
// so both must have happened.
import { afterNextPaint } from '../../core/afterPaint';

type Part = 'screen' | 'background';

const missing = new Set<Part>(['screen', 'background']);
let listener: (() => void) | null = null;

/** Calls `then` once, after the first real screen has been painted in the window. */
export function afterFirstScreen(then: () => void): void {
  listener = then;
}

export function firstScreenPart(part: Part): void {
  missing.delete(part);
  const then = listener;
  if (!then || missing.size > 0) return;
  listener = null;
  // The frame after the next one: the screen's own frame has been painted by then.
  afterNextPaint(then);
}
