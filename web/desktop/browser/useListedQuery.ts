import { useDeferredValue, useLayoutEffect, useRef } from 'react';

/** A list built within this much of a frame is shown with the typed character that asked for it. */
export const QUICK_LIST_MS = 6;
/** After a slow list, the list follows the field for this long before a quick list is tried again:
 * a list built in the background is timed with the pauses it made for input and painting, so it
 * rarely looks quick even when the work itself is. */
export const QUICK_RETRY_MS = 1000;

const now = () => (typeof performance === 'undefined' ? Date.now() : performance.now());

/**
 * The query the list shows. While the list is quick to build, that is the query itself, so that
 * the typed character and its results reach the screen in the same frame. Once a list has taken
 * longer (a slow or busy machine), the field shows each character at once and the list follows in
 * a render of its own that the next keystroke can interrupt, until a list is quick again.
 */
export function useListedQuery(query: string): string {
  const cost = useRef({ ms: 0, slowAt: 0, started: 0, listed: query });
  // Decided once per query: the keystroke's render and the background render behind it must take
  // the same way. Were the background render to find the lists quick again, it would hand the
  // deferred value the same null as before, and React would drop that render as unchanged, leaving
  // the list on the previous query.
  const decided = useRef({ query, quick: true });
  if (decided.current.query !== query) {
    decided.current = { query, quick: cost.current.ms <= QUICK_LIST_MS || now() - cost.current.slowAt >= QUICK_RETRY_MS };
  }
  const quick = decided.current.quick;
  // Deferred only while lists are slow: a quick list leaves no second render to do behind it.
  const deferred = useDeferredValue(quick ? null : query);
  const listed = quick ? query : (deferred ?? cost.current.listed);
  // Timed from the start of the render that builds a new list to its commit.
  if (listed !== cost.current.listed) cost.current.started = now();
  useLayoutEffect(() => {
    const last = cost.current;
    if (listed === last.listed) return;
    const at = now();
    last.ms = at - last.started;
    if (last.ms > QUICK_LIST_MS) last.slowAt = at;
    last.listed = listed;
  }, [listed]);
  return listed;
}
