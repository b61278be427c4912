// The page's start: the first screen is drawn by a tree of its own, without the router, whose script
// comes later (frame/laterScreens). The first tree keeps the loading, set-up and unlock screens, with
// their sheets, for as long as the page shows them. When the vault opens it shows a spinner instead of
// the browser, and the router's tree is mounted out of sight beside it, sharing its state
// (core/handOver); it takes the first tree's place in the frame in which it shows the browser. So the
// screen a user acts on is never swapped for a copy of itself. A lock loads a fresh page, and with it
// the first tree again.
import { createRoot, type Root } from 'react-dom/client';

import { beginHandOver, endHandOver, startBoot } from '../../core/handOver';
import { focusTopDialog } from '../components/dialogFocus';
import { publishHeldBackground } from '../theme/publishedBackground';
import { FirstTree } from './FirstTree';
import { loadRouterTree } from './laterScreens';
import { ERROR_SCREEN } from './screenChoice';
import { prepareFrameOnce } from './startOnce';

/** The tree each layer of the page's root element holds, as a data attribute. */
export const TREE_ATTRIBUTE = 'data-tree';

function layer(host: HTMLElement, tree: 'first' | 'router'): HTMLDivElement {
  const box = document.createElement('div');
  box.setAttribute(TREE_ATTRIBUTE, tree);
  // Each fills the window as the root element would; the router's stays out of sight and out of
  // reach of focus and clicks until it takes over.
  box.style.cssText = 'position:absolute;inset:0;display:flex;';
  if (tree === 'router') {
    box.style.visibility = 'hidden';
    box.inert = true;
  }
  host.append(box);
  return box;
}

export function startDesktopPage(): void {
  const host = document.getElementById('root');
  if (!host) return;
  startBoot();
  prepareFrameOnce();
  const first = layer(host, 'first');
  const firstRoot = createRoot(first);
  let takingOver: Promise<void> | null = null;
  const toRouterTree = () =>
    (takingOver ??= handOver(host, first, firstRoot).catch((error: unknown) => {
      takingOver = null;
      throw error;
    }));
  firstRoot.render(<FirstTree toRouterTree={toRouterTree} />);
}

async function handOver(host: HTMLElement, first: HTMLDivElement, firstRoot: Root): Promise<void> {
  const { RouterTree } = await loadRouterTree();
  beginHandOver();
  const next = layer(host, 'router');
  createRoot(next).render(<RouterTree />);
  await caughtUp(first, next);
  // One frame: the router's tree shows, the first one goes.
  next.style.visibility = '';
  next.inert = false;
  firstRoot.unmount();
  first.remove();
  endHandOver();
  publishHeldBackground();
  focusTopDialog();
}

/** The kind of screen a tree shows ("setup", "unlock"…), or null while it shows none. */
function shownScreen(tree: ParentNode): string | null {
  return tree.querySelector<HTMLElement>('[data-desktop-screen]')?.dataset.desktopScreen ?? null;
}

// Checked before each frame is painted, so that the swap lands in the frame that shows it. The
// router's error screen has nothing to catch up with: it is shown at once, with its retry.
function caughtUp(first: HTMLElement, next: HTMLElement): Promise<void> {
  return new Promise((resolve) => {
    const check = () => {
      const shown = shownScreen(next);
      if (shown === ERROR_SCREEN || (shown !== null && shown === shownScreen(first))) resolve();
      else requestAnimationFrame(check);
    };
    requestAnimationFrame(check);
  });
}
