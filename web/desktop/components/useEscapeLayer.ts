import { useEffect, useRef } from 'react';

import { pushEscapeLayer } from './escapeLayers';

// While active, Escape calls the latest onEscape and nothing else sees the key. The layer keeps its
// place in the stack across renders; it moves to the top only when it becomes active again.
export function useEscapeLayer(onEscape: () => void, active = true): void {
  const handler = useRef(onEscape);
  handler.current = onEscape;
  useEffect(() => {
    if (!active) return;
    return pushEscapeLayer(() => handler.current());
  }, [active]);
}
