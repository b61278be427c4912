// Moves the focus, and a text field's caret and selection, from an element of one tree to the
// element at the same place in another tree that draws the same screen.

export const SCREEN = '[data-testid="desktop-screen"]';

/** The kind of screen a tree shows ("setup", "unlock"…), or null while it shows none. */
export function shownScreen(tree: ParentNode): string | null {
  return tree.querySelector<HTMLElement>('[data-desktop-screen]')?.dataset.desktopScreen ?? null;
}

/** The child indexes that lead from `top` down to `node`, or null when `node` is not below it. */
export function pathTo(top: Node, node: Node): number[] | null {
  const path: number[] = [];
  let at: Node | null = node;
  while (at && at !== top) {
    const parent: Node | null = at.parentNode;
    if (!parent) return null;
    path.unshift(Array.prototype.indexOf.call(parent.childNodes, at));
    at = parent;
  }
  return at === top ? path : null;
}

export function nodeAt(top: Node, path: readonly number[]): Node | null {
  let at: Node | null = top;
  for (const index of path) at = at?.childNodes[index] ?? null;
  return at;
}

/** The path from the screen that holds `element` down to it, or null when no screen holds it. */
export function placeInScreen(element: Element | null): number[] | null {
  const screen = element?.closest(SCREEN);
  return element && screen ? pathTo(screen, element) : null;
}

type TextField = HTMLInputElement | HTMLTextAreaElement;

const isTextField = (node: unknown): node is TextField =>
  node instanceof HTMLTextAreaElement || (node instanceof HTMLInputElement && node.selectionStart !== null);

/** Focuses in `to` what was focused in `from`, with the same selection; nothing when nothing there was focused. */
export function carryFocus(from: HTMLElement, to: HTMLElement): void {
  const active = from.ownerDocument.activeElement;
  const fromScreen = from.querySelector(SCREEN);
  const toScreen = to.querySelector(SCREEN);
  if (!active || !fromScreen || !toScreen) return;
  const path = pathTo(fromScreen, active);
  if (!path) return;
  const target = nodeAt(toScreen, path);
  if (!(target instanceof HTMLElement) || target.tagName !== active.tagName) return;
  target.focus({ preventScroll: true });
  if (isTextField(active) && isTextField(target) && active.selectionStart !== null && active.selectionEnd !== null) {
    target.setSelectionRange(active.selectionStart, active.selectionEnd, active.selectionDirection ?? undefined);
  }
}
