// Focus rings are for the keyboard: a control focused by a click or a tap shows none. The screens
// draw their rings as outlines while focused; this takes the outline away again whenever the web
// view decides the focus need not be shown (it was not reached from the keyboard).
import { installStyleRule } from './styleRule';

const RULE = '*:focus:not(:focus-visible) { outline-style: none !important; }';

export function installFocusVisibleRule(doc?: Document): void {
  installStyleRule('bd-focus-visible', RULE, doc);
}
