// The web engine passes keys and pointer presses to the page in two queues, each sending its next
// event only once the page has taken the one before. When the page takes keys slowly (a busy
// machine), a click made after typing can reach it before the last keys typed: a button that acts on
// the typed text would act on part of it. Such a button waits until no key has come for a while.

/** Well past what the engine takes to send the next key once the page has taken one, on a busy machine. */
export const KEYS_SETTLED_MS = 200;

// How often the wait looks; a look that comes much later than asked means the page was held up, and
// keys sent meanwhile wait behind the timer, so the quiet counts again from then.
const LOOK_MS = 20;
const HELD_UP_MS = 50;
// Hold-ups put the press off for this long at most: on a page held up at every look it still acts.
const HELD_UP_AT_MOST_MS = 2000;

let lastKeyTaken = -Infinity;

if (typeof window !== 'undefined' && typeof window.addEventListener === 'function') {
  // Noted once the page's own handlers of the key have run: the engine sends the next one after that.
  const taken = () => {
    setTimeout(() => (lastKeyTaken = performance.now()), 0);
  };
  for (const type of ['keydown', 'keyup']) window.addEventListener(type, taken, { capture: true, passive: true });
}

/**
 * Calls `then` once no key has reached the page for KEYS_SETTLED_MS while the page was free to take
 * one, counted from now at the earliest: keys stuck behind a busy moment of the engine come right
 * after a click stuck with them.
 */
export function afterTypedKeys(then: () => void): void {
  const pressed = performance.now();
  let quietFrom = pressed;
  let looked = pressed;
  const look = () => {
    const now = performance.now();
    if (now - looked > LOOK_MS + HELD_UP_MS && now - pressed < HELD_UP_AT_MOST_MS) quietFrom = now;
    looked = now;
    if (now - Math.max(lastKeyTaken, quietFrom) >= KEYS_SETTLED_MS) then();
    else setTimeout(look, LOOK_MS);
  };
  setTimeout(look, LOOK_MS);
}
