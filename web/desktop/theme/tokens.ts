// The colours, spacing, corner radii and type scale shared by every screen.
import type { TextStyle } from 'react-native';

export interface Palette {
  primary: string;
  primaryLight: string;
  accent: string;
  accentLight: string;
  background: string;
  surface: string;
  text: string;
  textMuted: string;
  border: string;
  success: string;
  danger: string;
  onPrimary: string;
  onAccent: string;
}

export const lightColors: Palette = {
  primary: '#1B2A4A',
  primaryLight: '#2C4270',
  accent: '#D4A35A',
  accentLight: '#E8C88A',
  background: '#F8F6F1',
  surface: '#FFFFFF',
  text: '#1A1A2E',
  textMuted: '#6B7280',
  border: '#E5E1DA',
  success: '#34D399',
  danger: '#EF4444',
  onPrimary: '#FFFFFF',
  onAccent: '#1A1A2E',
};

export const darkColors: Palette = {
  primary: '#D4A35A',
  primaryLight: '#E8C88A',
  accent: '#D4A35A',
  accentLight: '#E8C88A',
  background: '#0F1420',
  surface: '#1A2332',
  text: '#F0EDE6',
  textMuted: '#9CA3AF',
  border: '#2A3444',
  success: '#34D399',
  danger: '#EF4444',
  onPrimary: '#1A1A2E',
  onAccent: '#1A1A2E',
};

export const spacing = { xs: 4, sm: 8, md: 16, lg: 24, xl: 32, xxl: 48 } as const;

export const radii = { sm: 8, md: 12, lg: 16, xl: 24, full: 9999 } as const;

type TypeStyle = Required<Pick<TextStyle, 'fontSize' | 'fontWeight' | 'lineHeight'>>;

export const typography = {
  h1: { fontSize: 28, fontWeight: '700', lineHeight: 34 },
  h2: { fontSize: 22, fontWeight: '600', lineHeight: 28 },
  h3: { fontSize: 18, fontWeight: '600', lineHeight: 24 },
  body: { fontSize: 16, fontWeight: '400', lineHeight: 22 },
  bodySmall: { fontSize: 14, fontWeight: '400', lineHeight: 20 },
  caption: { fontSize: 13, fontWeight: '400', lineHeight: 18 },
  button: { fontSize: 16, fontWeight: '600', lineHeight: 22 },
} satisfies Record<string, TypeStyle>;

// The platform's user-interface font.
export const fontFamily = 'System';

export interface Theme {
  colors: Palette;
  spacing: typeof spacing;
  radii: typeof radii;
  typography: typeof typography;
  fontFamily: string;
}

export const lightTheme: Theme = { colors: lightColors, spacing, radii, typography, fontFamily };
export const darkTheme: Theme = { colors: darkColors, spacing, radii, typography, fontFamily };
