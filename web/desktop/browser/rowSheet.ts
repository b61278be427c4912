// The item list's rows are plain elements styled by one shared sheet: a keystroke that brings new
// rows then builds a few elements with fixed class names instead of styled components, and hover
// and focus are drawn by the web view without a render.
import Ionicons from '@expo/vector-icons/Ionicons';

import { sectionInfo } from '../items/model';
import type { DesktopPalette } from '../theme/desktop';
import { SYSTEM_FONT_STACK } from '../theme/systemFont';

export const ROW_CLASS = {
  rows: 'bd-rows',
  row: 'bd-row',
  bar: 'bd-row-bar',
  icon: 'bd-row-icon',
  title: 'bd-row-title',
  subtitle: 'bd-row-subtitle',
} as const;

const SHEET_ID = 'bd-row-sheet';
const ONE_LINE = 'overflow:hidden;text-overflow:ellipsis;white-space:nowrap;max-width:100%;';

/** The sheet's rules for a palette and a row height: the looks of the styled rows they replace. */
export function rowSheetText(palette: DesktopPalette, rowHeight: number): string {
  const { rows, row, bar, icon, title, subtitle } = ROW_CLASS;
  return [
    // Nothing a row does moves anything outside the list.
    `.${rows}{position:relative;contain:strict;}`,
    `.${row}{position:absolute;left:0;right:0;height:${rowHeight}px;box-sizing:border-box;display:flex;flex-direction:row;` +
      `align-items:center;padding:0 12px;margin:0;cursor:pointer;touch-action:manipulation;contain:strict;}`,
    `.${row}:hover{background-color:${palette.rowHoverBg};}`,
    `.${row}[aria-selected="true"]{background-color:${palette.rowSelectedBg};}`,
    `.${row}:focus{outline:2px solid ${palette.focusRing};outline-offset:-2px;}`,
    `.${bar}{position:absolute;left:0;top:${(rowHeight - 18) / 2}px;width:3px;height:18px;background-color:${palette.selectionBar};}`,
    `.${icon}{font-family:ionicons;font-size:14px;font-weight:normal;font-style:normal;color:${palette.textMuted};` +
      `margin-right:8px;flex-shrink:0;user-select:none;-webkit-user-select:none;}`,
    `.${title}{font:500 13px/18px ${SYSTEM_FONT_STACK};color:${palette.text};flex:0 1 auto;min-width:0;${ONE_LINE}}`,
    `.${subtitle}{font:400 12px/16px ${SYSTEM_FONT_STACK};color:${palette.textMuted};flex:1 1 0%;min-width:40px;margin-left:10px;` +
      `text-align:right;${ONE_LINE}}`,
  ].join('\n');
}

/** Puts the rules for this palette in the page, replacing those of another palette. */
export function installRowSheet(palette: DesktopPalette, rowHeight: number, doc: Document | undefined = typeof document === 'undefined' ? undefined : document): void {
  if (!doc?.head) return;
  let sheet = doc.getElementById(SHEET_ID);
  if (!sheet) {
    sheet = doc.createElement('style');
    sheet.id = SHEET_ID;
    doc.head.append(sheet);
  }
  const text = rowSheetText(palette, rowHeight);
  if (sheet.textContent !== text) sheet.textContent = text;
}

const glyphs = new Map<string, string | null>();

/** The section's icon as a character of the icon font, looked up once per section. */
export function sectionGlyph(section: string): string | null {
  let glyph = glyphs.get(section);
  if (glyph === undefined) {
    const name = sectionInfo(section)?.icon;
    const code = name ? (Ionicons.glyphMap as Record<string, number | undefined>)[name] : undefined;
    glyph = code === undefined ? null : String.fromCodePoint(code);
    glyphs.set(section, glyph);
  }
  return glyph;
}
