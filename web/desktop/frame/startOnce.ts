import { installCoverableScrollRule } from '../components/coverableScroll';
import { installFocusVisibleRule } from '../theme/focusVisible';
import { runStartupSweeps } from './startupSweeps';

let started = false;

/** The frame's work before its first render, once per page: the page's start or the root layout, whichever comes first. */
export function prepareFrameOnce(): void {
  if (started) return;
  started = true;
  runStartupSweeps();
  installFocusVisibleRule();
  installCoverableScrollRule();
}
