import { Stack, useRouter, useSegments } from 'expo-router';
import { useEffect } from 'react';

import { useDesktopAutoLock } from './lock/useDesktopAutoLock';
import { loadAppearance } from './settings/appearance';
import { useTheme } from './theme/ThemeProvider';

// The desktop knows two routes, "/" and "/desktop"; any other address is replaced by /desktop
// (replacing the history entry rather than adding one).
export function DesktopRootNav() {
  const { colors, setColorSchemePreference } = useTheme();
  const segments = useSegments();
  const router = useRouter();
  const first = segments[0] as string | undefined;

  useEffect(() => {
    if (first !== undefined && first !== 'desktop') router.replace('/desktop');
  }, [first, router]);

  useDesktopAutoLock();

  // Once per page load; until the answer comes the theme follows the system.
  useEffect(() => {
    let active = true;
    void loadAppearance().then((preference) => {
      if (active) setColorSchemePreference(preference);
    });
    return () => {
      active = false;
    };
  }, [setColorSchemePreference]);

  return (
    <Stack screenOptions={{ headerShown: false, animation: 'none', contentStyle: { backgroundColor: colors.background } }}>
      <Stack.Screen name="index" />
      <Stack.Screen name="desktop/index" />
    </Stack>
  );
}
