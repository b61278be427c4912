// The desktop layer over the theme: the three-pane browser's extra colours, the denser type scale and
// the hover and keyboard-focus looks of pressables.
import { useMemo } from 'react';
import type { ColorValue, StyleProp, TextStyle, ViewStyle } from 'react-native';

import { useTheme } from './ThemeProvider';
import type { Palette } from './tokens';

export interface DesktopPalette extends Palette {
  isDark: boolean;
  sidebarBg: string;
  sidebarText: string;
  sidebarMuted: string;
  sidebarSelectedBg: string;
  sidebarBorder: string;
  listBg: string;
  detailsBg: string;
  rowSelectedBg: string;
  rowHoverBg: string;
  selectionBar: string;
  focusRing: string;
  /** The focus ring on the sidebar, which is navy in the light scheme. */
  sidebarFocusRing: string;
  /** Error text: the palette's danger is too light to read on the light scheme's backgrounds. */
  dangerText: string;
  fieldBg: string;
}

export function desktopPalette(colors: Palette, isDark: boolean): DesktopPalette {
  // The sidebar is navy with white text in the light scheme and takes the page background in the dark.
  const scheme = isDark
    ? {
        sidebarBg: colors.background,
        sidebarText: colors.text,
        sidebarMuted: colors.textMuted,
        sidebarSelectedBg: 'rgba(212,163,90,0.16)',
        sidebarBorder: colors.border,
        rowSelectedBg: 'rgba(212,163,90,0.18)',
        rowHoverBg: 'rgba(255,255,255,0.04)',
      }
    : {
        sidebarBg: colors.primary,
        sidebarText: colors.onPrimary,
        sidebarMuted: 'rgba(255,255,255,0.72)',
        sidebarSelectedBg: 'rgba(255,255,255,0.14)',
        sidebarBorder: 'rgba(255,255,255,0.10)',
        rowSelectedBg: 'rgba(27,42,74,0.08)',
        rowHoverBg: 'rgba(27,42,74,0.04)',
      };
  return {
    ...colors,
    isDark,
    ...scheme,
    listBg: colors.surface,
    detailsBg: colors.background,
    selectionBar: colors.accent,
    // The accent gold stands out 2:1 at best on the light scheme's white and cream; a darker gold
    // gives the ring 4.6:1 or more there (WCAG asks 3:1), and error text 6:1 (it asks 4.5:1).
    focusRing: isDark ? colors.accent : '#8A6420',
    sidebarFocusRing: colors.accent,
    dangerText: isDark ? '#F87171' : '#B91C1C',
    fieldBg: colors.surface,
  };
}

export function useDesktopPalette(): DesktopPalette {
  const { colors, isDark } = useTheme();
  return useMemo(() => desktopPalette(colors, isDark), [colors, isDark]);
}

export const desktopType = {
  row: { fontSize: 13, lineHeight: 18, fontWeight: '500' },
  rowSub: { fontSize: 12, lineHeight: 16, fontWeight: '400' },
  label: { fontSize: 12, lineHeight: 16, fontWeight: '600', letterSpacing: 0.2 },
  value: { fontSize: 14, lineHeight: 20, fontWeight: '400' },
  title: { fontSize: 22, lineHeight: 28, fontWeight: '600' },
  section: { fontSize: 11, lineHeight: 14, fontWeight: '700', letterSpacing: 0.8 },
} satisfies Record<string, TextStyle>;

/** A revealed secret: a monospace face in which 0 and O, and 1, l and I, cannot be taken for one
 * another (the package depends on the font). */
export const SECRET_FACE = { fontFamily: '"DejaVu Sans Mono", monospace' } satisfies TextStyle;

/** A value read in full however narrow its box: it wraps, inside a word if it must. */
export const WRAPPED_VALUE = { overflowWrap: 'anywhere' } as unknown as TextStyle;

// What a pressable of the web view reports to its style function.
export interface PressState {
  pressed: boolean;
  hovered?: boolean;
  focused?: boolean;
}

// The web's pressables report hover and focus besides pressed; this gives a style function that reads
// them the type a Pressable's style property accepts.
export function webPressStyle(
  style: (state: PressState) => StyleProp<ViewStyle>,
): (state: { pressed: boolean }) => StyleProp<ViewStyle> {
  return style;
}

export function focusRing(colour: ColorValue, offset = 0): ViewStyle {
  return { outlineColor: colour, outlineWidth: 2, outlineStyle: 'solid', outlineOffset: offset };
}
