import { act, renderHook } from '@testing-library/react';

import { installMatchMedia, type FakeMedia } from '../../test/fakeMatchMedia';
import { desktopPalette, useDesktopPalette } from './desktop';
import { ThemeProvider, useTheme } from './ThemeProvider';
import { darkColors, lightColors } from './tokens';

const DARK = '(prefers-color-scheme: dark)';

describe('ThemeProvider', () => {
  let media: FakeMedia | undefined;

  afterEach(() => media?.restore());

  it('gives the light theme for "system" when the system reports no scheme', () => {
    const { result } = renderHook(() => useTheme(), { wrapper: ThemeProvider });
    expect(result.current.colorSchemePreference).toBe('system');
    expect(result.current.isDark).toBe(false);
    expect(result.current.colors).toBe(lightColors);
  });

  it('follows the system scheme live while the preference is "system"', () => {
    media = installMatchMedia({ [DARK]: true });
    const { result } = renderHook(() => useTheme(), { wrapper: ThemeProvider });
    expect(result.current.colors).toBe(darkColors);
    act(() => media?.set(DARK, false));
    expect(result.current.isDark).toBe(false);
    act(() => media?.set(DARK, true));
    expect(result.current.isDark).toBe(true);
  });

  it('keeps a chosen scheme whatever the system does', () => {
    media = installMatchMedia({ [DARK]: false });
    const { result } = renderHook(() => useTheme(), { wrapper: ThemeProvider });
    act(() => result.current.setColorSchemePreference('light'));
    act(() => media?.set(DARK, true));
    expect(result.current).toMatchObject({ isDark: false, colorSchemePreference: 'light', colors: lightColors });
    act(() => result.current.setColorSchemePreference('dark'));
    act(() => media?.set(DARK, false));
    expect(result.current).toMatchObject({ isDark: true, colorSchemePreference: 'dark', colors: darkColors });
    act(() => result.current.setColorSchemePreference('system'));
    expect(result.current.isDark).toBe(false);
  });

  it('rebuilds its value only when the scheme or the preference changes', () => {
    const { result, rerender } = renderHook(() => useTheme(), { wrapper: ThemeProvider });
    const first = result.current;
    rerender();
    expect(result.current).toBe(first);
  });

  it('stops following the system when it unmounts', () => {
    media = installMatchMedia();
    const { unmount } = renderHook(() => useTheme(), { wrapper: ThemeProvider });
    expect(media.listenerCount(DARK)).toBe(1);
    unmount();
    expect(media.listenerCount(DARK)).toBe(0);
  });

  it('is required by useTheme', () => {
    jest.spyOn(console, 'error').mockImplementation(() => {});
    expect(() => renderHook(() => useTheme())).toThrow('useTheme must be used within a ThemeProvider');
    jest.restoreAllMocks();
  });
});

describe('the desktop palette', () => {
  it('draws the sidebar navy in the light scheme and in the page background in the dark', () => {
    expect(desktopPalette(lightColors, false)).toMatchObject({
      isDark: false,
      sidebarBg: '#1B2A4A',
      sidebarText: '#FFFFFF',
      listBg: '#FFFFFF',
      detailsBg: '#F8F6F1',
      focusRing: '#8A6420',
      sidebarFocusRing: '#D4A35A',
      dangerText: '#B91C1C',
    });
    expect(desktopPalette(darkColors, true)).toMatchObject({
      isDark: true,
      sidebarBg: '#0F1420',
      sidebarText: '#F0EDE6',
      sidebarMuted: '#9CA3AF',
      sidebarBorder: '#2A3444',
      listBg: '#1A2332',
      detailsBg: '#0F1420',
      focusRing: '#D4A35A',
      dangerText: '#F87171',
    });
  });

  // WCAG AA: 4.5:1 for text, 3:1 for a focus ring, against every surface each is drawn on.
  it('keeps error text and focus rings readable on their backgrounds in both schemes', () => {
    const channel = (value: number) => {
      const c = value / 255;
      return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
    };
    const luminance = (hex: string) => {
      const [r, g, b] = [1, 3, 5].map((i) => channel(parseInt(hex.slice(i, i + 2), 16))) as [number, number, number];
      return 0.2126 * r + 0.7152 * g + 0.0722 * b;
    };
    const contrast = (a: string, b: string) => {
      const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x) as [number, number];
      return (hi + 0.05) / (lo + 0.05);
    };
    for (const [colors, dark] of [[lightColors, false], [darkColors, true]] as const) {
      const palette = desktopPalette(colors, dark);
      for (const surface of [palette.surface, palette.background]) {
        expect(contrast(palette.dangerText, surface)).toBeGreaterThanOrEqual(4.5);
        expect(contrast(palette.focusRing, surface)).toBeGreaterThanOrEqual(3);
      }
      expect(contrast(palette.sidebarFocusRing, palette.sidebarBg)).toBeGreaterThanOrEqual(3);
    }
  });

  it('follows the theme', () => {
    const { result } = renderHook(() => ({ theme: useTheme(), palette: useDesktopPalette() }), { wrapper: ThemeProvider });
    act(() => result.current.theme.setColorSchemePreference('dark'));
    expect(result.current.palette).toMatchObject({ isDark: true, primary: '#D4A35A', sidebarBg: '#0F1420' });
  });
});
