import { useEffect, useRef, type RefObject } from 'react';

function asElement(value: unknown): Element | null {
  return typeof Element !== 'undefined' && value instanceof Element ? value : null;
}

// Makes the element inert (no focus, no clicks, hidden from assistive technology) while on is set.
export function useInert(ref: RefObject<unknown>, on: boolean): void {
  const applied = useRef<Element | null>(null);

  // Runs after every render, because a ref can come to point at another element without a change of on.
  useEffect(() => {
    const target = on ? asElement(ref.current) : null;
    if (applied.current === target) return;
    applied.current?.removeAttribute('inert');
    target?.setAttribute('inert', '');
    applied.current = target;
  });

  useEffect(
    () => () => {
      applied.current?.removeAttribute('inert');
      applied.current = null;
    },
    [],
  );
}
