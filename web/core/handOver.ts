// State that the page's first tree hands to the router's tree when that one takes over. The page
// draws its first screens without the router, whose script comes later; when the vault opens, the
// router's tree mounts the frame's components again. While both are mounted, a component's state
// lives in cells that the two instances share under one key, so the newcomer starts where the first
// left off and keeps following it until the first tree is gone. Outside a hand-over every instance
// has its own cells.
import { createContext, useCallback, useContext, useEffect, useRef, useSyncExternalStore, type Dispatch, type SetStateAction } from 'react';

type Phase = 'none' | 'boot' | 'handing' | 'done';

interface Cell<T> {
  value: T;
  listeners: Set<() => void>;
}

interface Lineage {
  cells: Map<string, Cell<unknown>>;
  /** Mounted instances. */
  holders: number;
}

let phase: Phase = 'none';
const lineages = new Map<string, Lineage>();

/** The page has started drawing without the router: components share their state by key from now on. */
export function startBoot(): void {
  phase = 'boot';
}

/** The router's tree is being mounted beside the first one. */
export function beginHandOver(): void {
  phase = 'handing';
}

/** The first tree is gone; instances mounted from now on keep their state to themselves. */
export function endHandOver(): void {
  phase = 'done';
  lineages.clear();
}

export interface Carrier {
  /** This instance took over from one of the first tree: what runs once per mount already ran. */
  readonly joined: boolean;
  /** Some instance of this key is still mounted, so an answer that arrives now has a taker. */
  alive(): boolean;
  cell<T>(name: string, initial: () => T): Cell<T>;
}

function makeLineage(): Lineage {
  return { cells: new Map(), holders: 0 };
}

/** The carrier of one component instance, shared under `key` with its counterpart during a hand-over. */
export function useCarrier(key: string): Carrier {
  const ref = useRef<{ carrier: Carrier; lineage: Lineage } | null>(null);
  if (ref.current === null) {
    let lineage: Lineage;
    let joined = false;
    if (phase === 'boot' || phase === 'handing') {
      const found = lineages.get(key);
      joined = found !== undefined && found.holders > 0;
      lineage = found ?? makeLineage();
      lineages.set(key, lineage);
    } else {
      lineage = makeLineage();
    }
    const carrier: Carrier = {
      joined,
      alive: () => lineage.holders > 0,
      cell<T>(name: string, initial: () => T): Cell<T> {
        let found = lineage.cells.get(name) as Cell<T> | undefined;
        if (!found) {
          found = { value: initial(), listeners: new Set() };
          lineage.cells.set(name, found as Cell<unknown>);
        }
        return found;
      },
    };
    ref.current = { carrier, lineage };
  }
  const { carrier, lineage } = ref.current;
  useEffect(() => {
    lineage.holders += 1;
    return () => {
      lineage.holders -= 1;
      // A component that really goes away takes its state along; the next one starts afresh.
      if (lineage.holders === 0 && lineages.get(key) === lineage) lineages.delete(key);
    };
  }, [key, lineage]);
  return carrier;
}

/** useState whose value the carrier's counterpart shares. */
export function useCarriedState<T>(carrier: Carrier, name: string, initial: T | (() => T)): [T, Dispatch<SetStateAction<T>>] {
  const ref = useRef<{ cell: Cell<T>; subscribe: (listener: () => void) => () => void; set: Dispatch<SetStateAction<T>> } | null>(null);
  if (ref.current === null) {
    const cell = carrier.cell(name, () => (typeof initial === 'function' ? (initial as () => T)() : initial));
    ref.current = {
      cell,
      subscribe(listener) {
        cell.listeners.add(listener);
        return () => {
          cell.listeners.delete(listener);
        };
      },
      set(next) {
        const value = typeof next === 'function' ? (next as (previous: T) => T)(cell.value) : next;
        if (Object.is(value, cell.value)) return;
        cell.value = value;
        for (const listener of [...cell.listeners]) listener();
      },
    };
  }
  const { cell, subscribe, set } = ref.current;
  const value = useSyncExternalStore(
    subscribe,
    () => cell.value,
    () => cell.value,
  );
  return [value, set];
}

/** useRef whose object the carrier's counterpart shares. */
export function useCarriedRef<T>(carrier: Carrier, name: string, initial: T): { current: T } {
  const ref = useRef<{ current: T } | null>(null);
  ref.current ??= carrier.cell<{ current: T }>(name, () => ({ current: initial })).value;
  return ref.current;
}

// Set by the first tree's root: during a hand-over its instances alone answer the host's events.
export const FirstTreeContext = createContext(false);

/**
 * Whether an event arriving now belongs to the other tree: the router's tree stands by while the
 * first one is still shown, so that a menu action or a dropped file is carried out once.
 */
export function useStandingBy(): () => boolean {
  const first = useContext(FirstTreeContext);
  return useCallback(() => !first && phase === 'handing', [first]);
}
