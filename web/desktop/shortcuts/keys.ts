// The page's one table of keyboard shortcuts and the matching of a key press against it.

export type ShortcutAction =
  | 'search'
  | 'lock'
  | 'copyUsername'
  | 'copyPassword'
  | 'shortcuts'
  | 'print'
  | 'settings'
  | 'next'
  | 'previous'
  | 'open'
  | 'clearSearch';

export interface Shortcut {
  action: ShortcutAction;
  /** Key names as shown; "Mod" stands for Control, or Command on a Mac. */
  keys: readonly string[];
  label: string;
}

export const SHORTCUTS: readonly Shortcut[] = [
  { action: 'search', keys: ['Mod', 'F'], label: 'Search this vault' },
  { action: 'lock', keys: ['Mod', 'L'], label: 'Lock' },
  { action: 'copyUsername', keys: ['Mod', 'C'], label: 'Copy username' },
  { action: 'copyPassword', keys: ['Mod', 'Shift', 'C'], label: 'Copy password' },
  { action: 'shortcuts', keys: ['Mod', '/'], label: 'Show keyboard shortcuts' },
  { action: 'print', keys: ['Mod', 'P'], label: 'Print the item' },
  { action: 'settings', keys: ['Mod', ','], label: 'Settings' },
  { action: 'next', keys: ['\u2193'], label: 'Next item' },
  { action: 'previous', keys: ['\u2191'], label: 'Previous item' },
  { action: 'open', keys: ['Enter'], label: 'Open the document or message' },
  { action: 'clearSearch', keys: ['Esc'], label: 'Close, or clear the search' },
];

interface NavigatorWithPlatform {
  platform?: string;
  userAgent?: string;
  userAgentData?: { platform?: string };
}

export function isMacPlatform(): boolean {
  if (typeof navigator === 'undefined') return false;
  const nav = navigator as NavigatorWithPlatform;
  const platform = nav.userAgentData?.platform || nav.platform || '';
  return platform.toLowerCase().includes('mac') || (nav.userAgent ?? '').includes('Mac OS X');
}

export interface KeyContext {
  isMac: boolean;
  inTextField: boolean;
  hasTextSelection: boolean;
}

export type KeyPress = Pick<KeyboardEvent, 'key' | 'ctrlKey' | 'metaKey' | 'altKey' | 'shiftKey'>;

export function shortcutFor(event: KeyPress, { isMac, inTextField, hasTextSelection }: KeyContext): ShortcutAction | undefined {
  const key = event.key.length === 1 ? event.key.toLowerCase() : event.key;
  const mod = isMac ? event.metaKey && !event.ctrlKey : event.ctrlKey && !event.metaKey;

  if (mod && !event.altKey) {
    const shift = event.shiftKey;
    if (key === 'f' && !shift) return 'search';
    if (key === 'l' && !shift) return 'lock';
    if (key === '/' || key === '?') return 'shortcuts';
    if (key === 'p' && !shift) return 'print';
    if (key === ',') return 'settings';
    if (key === 'c' && shift) return 'copyPassword';
    // With text selected or a field focused, Mod+C is the ordinary copy.
    if (key === 'c' && !hasTextSelection && !inTextField) return 'copyUsername';
    return undefined;
  }
  if (event.metaKey || event.ctrlKey || event.altKey) return undefined;

  switch (key) {
    case 'ArrowDown':
      return 'next';
    case 'ArrowUp':
      return 'previous';
    case 'Enter':
      return 'open';
    case 'Escape':
      return 'clearSearch';
    default:
      return undefined;
  }
}
