// The page's first tree leaves the vault browser to the router's tree (frame/pageStart): its desktop
// screen asks for that tree when the browser is due, and shows a spinner until it takes over.
import { createContext, useContext, useEffect, useState } from 'react';

/** Mounts the router's tree, which takes the first tree's place; rejects when its script cannot be loaded. */
export type ToRouterTree = () => Promise<void>;

/** Given by the page's start to its first tree; null in the router's tree. */
export const ToRouterTreeContext = createContext<ToRouterTree | null>(null);

/**
 * Whether this tree leaves the screen to the router's tree, for as long as `wanted`; asks for that
 * tree meanwhile. A failure to load it reaches the first tree's error boundary, whose retry locks the
 * open vault; the next unlock asks again.
 */
export function useLeaveToRouter(wanted: boolean): boolean {
  const toRouterTree = useContext(ToRouterTreeContext);
  const leaving = wanted && toRouterTree !== null;
  const [failure, setFailure] = useState<{ error: unknown } | null>(null);
  useEffect(() => {
    if (!leaving || !toRouterTree) return;
    let live = true;
    toRouterTree().catch((error: unknown) => live && setFailure({ error }));
    return () => {
      live = false;
    };
  }, [leaving, toRouterTree]);
  if (failure) throw failure.error;
  return leaving;
}
