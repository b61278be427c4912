import { Stack, useRouter, useSegments } from 'expo-router';
import { useEffect, useState } from 'react';

import { useDesktopAutoLock } from './lock/useDesktopAutoLock';
import { loadAppearance } from './settings/appearance';
import { usePublishedBackground } from './theme/publishedBackground';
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

  // Once per page load; until the answer comes the theme follows the system, and the host keeps
  // its cover over the page, so a start in the other scheme never shows.
  const [settled, setSettled] = useState(false);
  useEffect(() => {
    let active = true;
    void loadAppearance().then((preference) => {
      if (!active) return;
      setColorSchemePreference(preference);
      setSettled(true);
    });
    return () => {
      active = false;
    };
  }, [setColorSchemePreference]);
  usePublishedBackground(settled ? colors.background : null);

  return (
    <Stack screenOptions={{ headerShown: false, animation: 'none', contentStyle: { backgroundColor: colors.background } }}>
      <Stack.Screen name="index" />
      <Stack.Screen name="desktop/index" />
    </Stack>
  );
}
