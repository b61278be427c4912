// WebKit draws the overlay scroll bars of a page's scroll views after everything else on the page,
// so the bar of a scroll view beneath a sheet or dialog would show on top of the sheet. A scroll
// view marked with this data attribute does not scroll while it is covered (inside an inert
// element), and so has no bar to draw; its scroll position stays as it was.
import { installStyleRule } from '../theme/styleRule';

export const COVERABLE_SCROLL_DATA = { coverableScroll: 'true' } as const;
/** Spread on such a scroll view. */
export const COVERABLE_SCROLL_PROPS = { dataSet: COVERABLE_SCROLL_DATA } as const;

const RULE = '[inert] [data-coverable-scroll] { overflow: hidden !important; }';

export function installCoverableScrollRule(doc?: Document): void {
  installStyleRule('bd-coverable-scroll', RULE, doc);
}
