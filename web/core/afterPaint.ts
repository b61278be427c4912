// Work that waits for the screen: it runs in a task of its own once the frame after the next has
// been painted, so that it follows whatever else waited for that frame.

/** Calls `then` after the next painted frame, `delayMs` later; without frames (no window), in a task of its own. */
export function afterNextPaint(then: () => void, delayMs = 0): void {
  if (typeof requestAnimationFrame === 'function') requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(then, delayMs)));
  else setTimeout(then, delayMs);
}
