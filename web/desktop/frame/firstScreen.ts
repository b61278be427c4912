// Tells the page's start that its first real screen is on the way to the window, so that the
// router's script, which the first screen does without, starts loading once that frame is painted.
let listener: (() => void) | null = null;

/** Calls `then` once, after the first real screen has been painted. */
export function afterFirstScreen(then: () => void): void {
  listener = then;
}

export function firstScreenShown(): void {
  const then = listener;
  if (!then) return;
  listener = null;
  // The frame after the next one: the screen's own frame has been painted by then.
  requestAnimationFrame(() => requestAnimationFrame(then));
}
