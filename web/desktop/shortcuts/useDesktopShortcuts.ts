import { useEffect, useRef } from 'react';
import type { ViewProps } from 'react-native';

import { isMacPlatform, shortcutFor, type ShortcutAction } from './keys';

export type ShortcutHandlers = Partial<Record<ShortcutAction, () => void>>;

const LIST_ATTRIBUTE = 'data-desktop-list';
const OWN_KEYS_ATTRIBUTE = 'data-own-keys';

/** Spread on the item list's root, so that Enter on its rows opens rather than presses. */
export const DESKTOP_LIST_PROPS = { dataSet: { desktopList: 'true' } } as ViewProps;

/**
 * Spread on a form inside the page (a password prompt), so that Enter, Escape and the arrows in it
 * act on its fields rather than on the item list.
 */
export const OWN_KEYS_PROPS = { dataSet: { ownKeys: 'true' } } as ViewProps;
const LIST_KEYS = new Set<ShortcutAction>(['next', 'previous', 'open', 'clearSearch']);

function isTextField(target: EventTarget | null): boolean {
  if (typeof Element === 'undefined' || !(target instanceof Element)) return false;
  if (target instanceof HTMLInputElement || target instanceof HTMLTextAreaElement) return true;
  return target instanceof HTMLElement && target.isContentEditable;
}

function hasTextSelection(): boolean {
  const selection = typeof window.getSelection === 'function' ? window.getSelection() : null;
  return !!selection && !selection.isCollapsed && selection.toString().length > 0;
}

// Enter on a button outside the item list presses that button rather than opening the item.
function isPlainButton(target: EventTarget | null): boolean {
  if (typeof Element === 'undefined' || !(target instanceof Element)) return false;
  return target.getAttribute('role') === 'button' && target.closest(`[${LIST_ATTRIBUTE}]`) === null;
}

function inOwnKeys(target: EventTarget | null): boolean {
  if (typeof Element === 'undefined' || !(target instanceof Element)) return false;
  return target.closest(`[${OWN_KEYS_ATTRIBUTE}]`) !== null;
}

// While enabled, keys pressed anywhere in the page run the handler of their shortcut, if the
// handlers have one; keys without one keep their ordinary behaviour.
export function useDesktopShortcuts(handlers: ShortcutHandlers, enabled = true): void {
  const latest = useRef(handlers);
  latest.current = handlers;

  useEffect(() => {
    if (!enabled) return;
    const isMac = isMacPlatform();
    const onKeyDown = (event: KeyboardEvent) => {
      // Taken by an overlay above the page, or part of composing text.
      if (event.defaultPrevented || event.isComposing) return;
      const action = shortcutFor(event, {
        isMac,
        inTextField: isTextField(event.target),
        hasTextSelection: hasTextSelection(),
      });
      if (!action) return;
      if (action === 'open' && isPlainButton(event.target)) return;
      if (LIST_KEYS.has(action) && inOwnKeys(event.target)) return;
      const handler = latest.current[action];
      if (!handler) return;
      event.preventDefault();
      handler();
    };
    window.addEventListener('keydown', onKeyDown, true);
    return () => window.removeEventListener('keydown', onKeyDown, true);
  }, [enabled]);
}
