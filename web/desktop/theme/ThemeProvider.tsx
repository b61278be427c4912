import { createContext, useContext, useEffect, useMemo, useState, type ReactNode } from 'react';

import { useCarriedState, useCarrier } from '../../core/handOver';
import { mediaMatches, subscribeMedia } from './mediaQuery';
import { darkTheme, lightTheme, type Theme } from './tokens';

export type ColorSchemePreference = 'system' | 'light' | 'dark';
type ColorScheme = 'light' | 'dark';

export interface ThemeContextValue extends Theme {
  isDark: boolean;
  colorSchemePreference: ColorSchemePreference;
  setColorSchemePreference: (preference: ColorSchemePreference) => void;
}

const DARK_QUERY = '(prefers-color-scheme: dark)';

const ThemeContext = createContext<ThemeContextValue | null>(null);

// The scheme the system reports; light when it reports none.
function systemScheme(): ColorScheme {
  return mediaMatches(DARK_QUERY) ? 'dark' : 'light';
}

function useSystemScheme(): ColorScheme {
  const [scheme, setScheme] = useState(systemScheme);
  useEffect(() => {
    // The scheme may have changed between the first render and this subscription.
    setScheme(systemScheme());
    return subscribeMedia(DARK_QUERY, (dark) => setScheme(dark ? 'dark' : 'light'));
  }, []);
  return scheme;
}

export function ThemeProvider({ children, initialPreference = 'system' }: { children: ReactNode; initialPreference?: ColorSchemePreference }) {
  // The stored appearance is applied by the frame; a page that has it before its first render
  // starts from it.
  const [preference, setPreference] = useCarriedState<ColorSchemePreference>(useCarrier('theme'), 'preference', initialPreference);
  const system = useSystemScheme();
  const effective = preference === 'system' ? system : preference;

  const value = useMemo<ThemeContextValue>(() => {
    const isDark = effective === 'dark';
    return {
      ...(isDark ? darkTheme : lightTheme),
      isDark,
      colorSchemePreference: preference,
      setColorSchemePreference: setPreference,
    };
  }, [effective, preference]);

  return <ThemeContext.Provider value={value}>{children}</ThemeContext.Provider>;
}

export function useTheme(): ThemeContextValue {
  const value = useContext(ThemeContext);
  if (!value) throw new Error('useTheme must be used within a ThemeProvider');
  return value;
}
