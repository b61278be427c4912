import { useDeferredValue, useLayoutEffect, useRef } from 'react';

/** A list built within this much of a frame is shown with the typed character that asked for it. */
export const QUICK_LIST_MS = 6;

const now = () => (typeof performance === 'undefined' ? Date.now() : performance.now());

/**
 * The query the list shows. While the list is quick to build, that is the query itself, so that
 * the typed character and its results reach the screen in the same frame. Once a list has taken
 * longer (a slow or busy machine), the field shows each character at once and the list follows in
 * a render of its own that the next keystroke can interrupt, until a list is quick again.
 */
export function useListedQuery(query: string): string {
  const cost = useRef({ ms: 0, started: 0, listed: query });
  const deferred = useDeferredValue(query);
  const listed = cost.current.ms <= QUICK_LIST_MS ? query : deferred;
  // Timed from the start of the render that builds a new list to its commit.
  if (listed !== cost.current.listed) cost.current.started = now();
  useLayoutEffect(() => {
    const last = cost.current;
    if (listed === last.listed) return;
    last.ms = now() - last.started;
    last.listed = listed;
  }, [listed]);
  return listed;
}
