// A stand-in for the web view's matchMedia whose answers a test sets and changes.
type Listener = (event: MediaQueryListEvent) => void;

export interface FakeMedia {
  set(query: string, matches: boolean): void;
  listenerCount(query: string): number;
  restore(): void;
}

export function installMatchMedia(answers: Record<string, boolean> = {}): FakeMedia {
  const state = new Map<string, boolean>(Object.entries(answers));
  const listeners = new Map<string, Set<Listener>>();
  const original = window.matchMedia;
  const setOf = (query: string) => {
    let set = listeners.get(query);
    if (!set) listeners.set(query, (set = new Set()));
    return set;
  };
  window.matchMedia = (query: string) =>
    ({
      get matches() {
        return state.get(query) ?? false;
      },
      media: query,
      onchange: null,
      addEventListener: (_type: string, listener: Listener) => setOf(query).add(listener),
      removeEventListener: (_type: string, listener: Listener) => setOf(query).delete(listener),
      addListener: (listener: Listener) => setOf(query).add(listener),
      removeListener: (listener: Listener) => setOf(query).delete(listener),
      dispatchEvent: () => true,
    }) as unknown as MediaQueryList;
  return {
    set(query, matches) {
      state.set(query, matches);
      for (const listener of [...setOf(query)]) listener({ matches, media: query } as MediaQueryListEvent);
    },
    listenerCount: (query) => setOf(query).size,
    restore() {
      window.matchMedia = original;
    },
  };
}
