// "System", the font the screens and react-native-web's own text and fields ask for, is the
// desktop's interface font. react-native-web spells it as a stack made for other systems
// (-apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, Helvetica, Arial, sans-serif), and
// WebKitGTK looks up every name of a stack in fontconfig for each size and weight a page draws: on
// a fresh page the lookups of names this system lacks held the first screen up by about 150 ms.
import createReactDOMStyle from 'react-native-web/dist/exports/StyleSheet/compiler/createReactDOMStyle';

export const SYSTEM_FONT_STACK = 'system-ui, sans-serif';

const SYSTEM = /\bSystem\b/;

/** react-native-web's style compiler with "System" read as above; the page's build puts it in the compiler's place (metro.config.js). */
export default function createDesktopDOMStyle(style: Record<string, unknown>, isInline?: boolean): Record<string, unknown> {
  let own = style;
  for (const key of ['font', 'fontFamily']) {
    const value = style[key];
    if (typeof value === 'string' && SYSTEM.test(value)) own = { ...own, [key]: value.replace(SYSTEM, SYSTEM_FONT_STACK) };
  }
  return createReactDOMStyle(own, isInline);
}
