// The page's start: the first screen is drawn by a tree of its own, without the router, whose script
// is loaded once that screen is painted. The router's tree is then mounted out of sight beside it,
// sharing its state (core/handOver), and takes its place in one frame once it shows the same screen,
// with the focus and the caret where they were. From then on the tree is the router's alone.
import { createRoot, type Root } from 'react-dom/client';

import { beginHandOver, endHandOver, handOverHeld, holdHandOver, startBoot } from '../../core/handOver';
import { afterFirstScreen } from './firstScreen';
import { FirstTree } from './FirstTree';
import { carryFocus, shownScreen } from './focusCarry';
import { holdWhilePressed } from './pressHold';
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
  // A press under way when the router's tree is ready finishes in the first tree.
  const stopHolding = holdWhilePressed(window, holdHandOver);
  afterFirstScreen(() => void handOver(host, first, firstRoot).finally(stopHolding));
  firstRoot.render(<FirstTree />);
}

async function handOver(host: HTMLElement, first: HTMLDivElement, firstRoot: Root): Promise<void> {
  let RouterTree: typeof import('./routerTree').RouterTree;
  try {
    ({ RouterTree } = await import('./routerTree'));
  } catch (error) {
    // The first tree goes on serving the page.
    console.warn('The router could not be loaded', error instanceof Error ? error.message : String(error));
    return;
  }
  beginHandOver();
  const next = layer(host, 'router');
  createRoot(next).render(<RouterTree />);
  await caughtUp(first, next);
  // One frame: the router's tree shows, the first one goes.
  next.style.visibility = '';
  next.inert = false;
  first.style.display = 'none';
  carryFocus(first, next);
  firstRoot.unmount();
  first.remove();
  endHandOver();
}

// Checked before each frame is painted, so that the swap lands in the frame that shows it.
function caughtUp(first: HTMLElement, next: HTMLElement): Promise<void> {
  return new Promise((resolve) => {
    const check = () => {
      const shown = shownScreen(first);
      if (!handOverHeld() && shown !== null && shownScreen(next) === shown) resolve();
      else requestAnimationFrame(check);
    };
    requestAnimationFrame(check);
  });
}
