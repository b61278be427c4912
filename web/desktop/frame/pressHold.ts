// A press that begins in the page's first tree has to end there. A click whose button went down on
// an element of one tree and came up on the other's reaches neither, and a key's press (Enter or
// Space on a button) acts only on the element that took its keydown: a hand-over between the two
// halves loses the press. So a button or such a key held down holds the hand-over back until it is
// let go, for at most `limitMs`, so that a release the page never hears cannot keep the router's
// tree out for good. The bound is well past any press a user makes: the page itself may be slow to
// hear the release while the router's tree mounts on a busy machine.

export const PRESS_HOLD_LIMIT_MS = 10_000;

const PRESS_KEYS = new Set(['Enter', ' ']);

/**
 * Takes a hold with `take` for each press under way in `target` and gives it back when the press
 * ends; gives the function that stops watching and gives back every hold still taken.
 */
export function holdWhilePressed(target: Window, take: () => () => void, limitMs = PRESS_HOLD_LIMIT_MS): () => void {
  const presses = new Map<string, () => void>();

  const end = (name: string) => {
    presses.get(name)?.();
    presses.delete(name);
  };
  const begin = (name: string) => {
    if (presses.has(name)) return;
    const release = take();
    const timer = setTimeout(() => end(name), limitMs);
    presses.set(name, () => {
      clearTimeout(timer);
      release();
    });
  };
  const endAll = () => {
    for (const name of [...presses.keys()]) end(name);
  };

  const pointer = (event: Event) => `pointer ${(event as PointerEvent).pointerId}`;
  const key = (event: Event) => `key ${(event as KeyboardEvent).key}`;
  const listeners: [string, (event: Event) => void][] = [
    ['pointerdown', (event) => begin(pointer(event))],
    ['pointerup', (event) => end(pointer(event))],
    ['pointercancel', (event) => end(pointer(event))],
    ['keydown', (event) => PRESS_KEYS.has((event as KeyboardEvent).key) && begin(key(event))],
    ['keyup', (event) => end(key(event))],
    // The window's own blur, not a field's: away from the window, the release goes elsewhere.
    ['blur', (event) => event.target === target && endAll()],
  ];
  // Heard before any handler of the page can stop them.
  for (const [type, listener] of listeners) target.addEventListener(type, listener, { capture: true, passive: true });
  return () => {
    for (const [type, listener] of listeners) target.removeEventListener(type, listener, { capture: true });
    endAll();
  };
}
