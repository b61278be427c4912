// Use of the page as the idle timer counts it. The listeners sit on the window in the capture
// phase, installed when this module loads, before any other of the page's listeners: there no
// handler can stop the event first (a text field stops the keys it takes, an open dialog stops
// its Escape at the window), so a key typed anywhere counts.

// Only these count as use; scrolling, focus and key-up do not.
const ACTIVITY_EVENTS = ['keydown', 'mousedown', 'mousemove', 'wheel', 'touchstart'] as const;

const listeners = new Set<() => void>();

function onActivity(): void {
  for (const listener of listeners) listener();
}

if (typeof window !== 'undefined' && typeof window.addEventListener === 'function') {
  for (const name of ACTIVITY_EVENTS) window.addEventListener(name, onActivity, { capture: true, passive: true });
}

/** Calls the listener, without arguments, at each use of the page; gives the function that stops it. */
export function subscribeUserActivity(listener: () => void): () => void {
  const own = () => listener();
  listeners.add(own);
  return () => {
    listeners.delete(own);
  };
}
