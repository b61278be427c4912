// Focus inside dialogs and sheets: it moves in when one opens (to its default button, else its first
// field, else its first control), Tab and Shift+Tab go round inside the topmost one only, and it
// goes back to where it was when the dialog closes. A control that the dialog focuses by itself
// shows its ring, whatever the last click was: Enter acts on it, so it must be seen.
import { useEffect, type RefObject } from 'react';

/** Put on the button that Enter presses when the dialog opens. */
export const DIALOG_DEFAULT_PROPS = { dataSet: { dialogDefault: 'true' } } as const;

const TABBABLE = 'a[href], button, input, textarea, select, [tabindex]';

function isHTMLElement(value: unknown): value is HTMLElement {
  return typeof HTMLElement !== 'undefined' && value instanceof HTMLElement;
}

function isShown(element: HTMLElement): boolean {
  const check = (element as HTMLElement & { checkVisibility?: () => boolean }).checkVisibility;
  return typeof check === 'function' ? check.call(element) : true;
}

/** The elements inside root that Tab stops at, in order. */
export function tabbables(root: Element): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(TABBABLE)].filter(
    (element) =>
      element.tabIndex >= 0 &&
      element.getAttribute('tabindex') !== '-1' &&
      !(element as HTMLInputElement).disabled &&
      element.getAttribute('aria-disabled') !== 'true' &&
      !element.closest('[inert]') &&
      isShown(element),
  );
}

const CONTROL = 'a[href], button, [role=button], [role=radio], [role=checkbox]';

// The web view shows no ring on a control focused by script after a click, though a key now acts on
// it; a field shows its caret anyway, and other stops (a scroll area) keep the web view's choice.
function focusInside(target: HTMLElement): void {
  target.focus(target.matches(CONTROL) ? ({ focusVisible: true } as FocusOptions) : undefined);
}

function initialTarget(root: HTMLElement): HTMLElement {
  const stops = tabbables(root);
  return (
    stops.find((element) => element.dataset.dialogDefault === 'true') ??
    stops.find((element) => element instanceof HTMLInputElement || element instanceof HTMLTextAreaElement) ??
    stops[0] ??
    root
  );
}

const layers: HTMLElement[] = [];

function onKeyDown(event: KeyboardEvent) {
  if (event.key !== 'Tab' || event.ctrlKey || event.altKey || event.metaKey) return;
  const root = layers[layers.length - 1];
  if (!root) return;
  const stops = tabbables(root);
  const active = document.activeElement;
  const at = stops.indexOf(active as HTMLElement);
  const first = stops[0];
  const last = stops[stops.length - 1];
  if (!first || !last) {
    event.preventDefault();
    root.focus();
  } else if (event.shiftKey && (at <= 0 || !root.contains(active))) {
    event.preventDefault();
    focusInside(last);
  } else if (!event.shiftKey && (at === -1 || at === stops.length - 1 || !root.contains(active))) {
    event.preventDefault();
    focusInside(first);
  }
}

if (typeof window !== 'undefined' && typeof window.addEventListener === 'function') window.addEventListener('keydown', onKeyDown, true);

function focusLost(): boolean {
  const active = document.activeElement;
  return !active || active === document.body || !active.isConnected;
}

// Back to the element that had the focus before the dialog opened. The screen under the dialog is
// made usable again in the same render that closes it, so this waits for that; an element still
// under a cover takes the focus once the cover goes.
export function returnFocus(target: Element | null): void {
  if (!isHTMLElement(target) || target === document.body) return;
  queueMicrotask(() => {
    if (!target.isConnected || !focusLost()) return;
    const cover = target.closest('[inert]');
    if (!cover) {
      target.focus({ preventScroll: true });
      return;
    }
    if (typeof MutationObserver === 'undefined') return;
    const observer = new MutationObserver(() => {
      if (cover.hasAttribute('inert')) return;
      observer.disconnect();
      if (target.isConnected && focusLost()) target.focus({ preventScroll: true });
    });
    observer.observe(cover, { attributes: true, attributeFilter: ['inert'] });
  });
}

// For the dialog's outermost element, while it is shown.
export function useDialogFocus(ref: RefObject<unknown>): void {
  useEffect(() => {
    const root = ref.current;
    if (!isHTMLElement(root)) return;
    const opener = document.activeElement;
    layers.push(root);
    // A field that focuses itself when shown has already done so. A sheet taller than the window
    // scrolls inside itself to show the control.
    if (!root.contains(document.activeElement)) focusInside(initialTarget(root));
    // A sheet that moves on to its next step removes the control that had the focus: the focus
    // goes to the new step's default rather than out of the sheet.
    const observer =
      typeof MutationObserver === 'undefined'
        ? null
        : new MutationObserver(() => {
            if (layers[layers.length - 1] === root && focusLost()) focusInside(initialTarget(root));
          });
    observer?.observe(root, { childList: true, subtree: true });
    return () => {
      observer?.disconnect();
      const index = layers.lastIndexOf(root);
      if (index >= 0) layers.splice(index, 1);
      returnFocus(opener);
    };
  }, [ref]);
}

/**
 * Puts the focus into the topmost dialog when it is nowhere: a dialog that opened out of sight, in
 * the router's tree before that took over from the page's first tree (frame/pageStart), could not take it.
 */
export function focusTopDialog(): void {
  const root = layers[layers.length - 1];
  if (root && focusLost()) focusInside(initialTarget(root));
}
