import { useEffect, useRef, type RefObject } from 'react';

function asElement(value: unknown): Element | null {
  return typeof Element !== 'undefined' && value instanceof Element ? value : null;
}

function isShown(element: Element): boolean {
  const check = (element as Element & { checkVisibility?: () => boolean }).checkVisibility;
  return typeof check === 'function' ? check.call(element) : true;
}

/** Whether a modal sheet or dialog is on screen outside the element, so that the user can see what
 * covers it and has a way to close it. */
export function coverShown(covered: Element): boolean {
  return [...document.querySelectorAll('[aria-modal="true"]')].some(
    (modal) => modal.isConnected && !covered.contains(modal) && !modal.closest('[inert]') && isShown(modal),
  );
}

// Makes the element inert (no focus, no clicks, hidden from assistive technology) while on is set.
// Only while a modal sheet or dialog shows above it: a cover that nothing explains would leave the
// window dead to every click and key, so that is reported and the element stays usable instead.
export function useInert(ref: RefObject<unknown>, on: boolean): void {
  const applied = useRef<Element | null>(null);

  // Runs after every render, because a ref can come to point at another element without a change of on.
  useEffect(() => {
    let target = on ? asElement(ref.current) : null;
    if (target && !coverShown(target)) {
      console.error('A screen was to be made inert with no sheet or dialog shown above it; it stays usable.');
      target = null;
    }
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
