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

// A field that asks for focus when shown cannot take it while it sits under a sheet (inside an inert
// element): it takes it once the cover goes, unless something else has the focus by then.
export function useFocusWhenUncovered(ref: RefObject<unknown>, wanted: boolean): void {
  useEffect(() => {
    const field = asElement(ref.current);
    const cover = wanted && typeof MutationObserver !== 'undefined' ? field?.closest('[inert]') : null;
    if (!field || !cover) return;
    const observer = new MutationObserver(() => {
      if (cover.hasAttribute('inert')) return;
      observer.disconnect();
      const active = document.activeElement;
      if (field.isConnected && (!active || active === document.body) && 'focus' in field) (field as HTMLElement).focus();
    });
    observer.observe(cover, { attributes: true, attributeFilter: ['inert'] });
    return () => observer.disconnect();
  }, [ref, wanted]);
}
