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
      focusRing: '#D4A35A',
    });
    expect(desktopPalette(darkColors, true)).toMatchObject({
      isDark: true,
      sidebarBg: '#0F1420',
      sidebarText: '#F0EDE6',
      sidebarMuted: '#9CA3AF',
      sidebarBorder: '#2A3444',
      listBg: '#1A2332',
      detailsBg: '#0F1420',
    });
  });

  it('follows the theme', () => {
    const { result } = renderHook(() => ({ theme: useTheme(), palette: useDesktopPalette() }), { wrapper: ThemeProvider });
    act(() => result.current.theme.setColorSchemePreference('dark'));
    expect(result.current.palette).toMatchObject({ isDark: true, primary: '#D4A35A', sidebarBg: '#0F1420' });
  });
});
