import { Stack, useRouter, useSegments } from 'expo-router';
import { useEffect, useState } from 'react';

import { useDesktopAutoLock } from './lock/useDesktopAutoLock';
import { loadAppearance, takeEarlyAppearance } from './settings/appearance';
import { usePublishedBackground } from './theme/publishedBackground';
import { useTheme } from './theme/ThemeProvider';
import { tellWindowAppearance } from './theme/windowAppearance';

// The desktop knows two routes, "/" and "/desktop"; any other address is replaced by /desktop
// (replacing the history entry rather than adding one).
export function DesktopRootNav() {
  const { colors, colorSchemePreference, setColorSchemePreference } = useTheme();
  // An early read already here is the first render's (the theme started from it too).
  const [early] = useState(takeEarlyAppearance);
  const [appearanceLoaded, setAppearanceLoaded] = useState(early?.settled != null);
  const segments = useSegments();
  const router = useRouter();
  const first = segments[0] as string | undefined;

  useEffect(() => {
    if (first !== undefined && first !== 'desktop') router.replace('/desktop');
  }, [first, router]);

  useDesktopAutoLock();

  // Once per page load; until the answer comes the theme follows the system, and the host keeps
  // its cover over the page, so a start in the other scheme never shows.
  useEffect(() => {
    let active = true;
    void (early?.answer ?? loadAppearance()).then((preference) => {
      if (!active) return;
      setColorSchemePreference(preference);
      setAppearanceLoaded(true);
    });
    return () => {
      active = false;
    };
  }, [early, setColorSchemePreference]);
  usePublishedBackground(appearanceLoaded ? colors.background : null);

  // Not before the stored choice is known, or a fresh page would flash the desktop's look first.
  useEffect(() => {
    if (appearanceLoaded) tellWindowAppearance(colorSchemePreference);
  }, [appearanceLoaded, colorSchemePreference]);

  return (
    <Stack screenOptions={{ headerShown: false, animation: 'none', contentStyle: { backgroundColor: colors.background } }}>
      <Stack.Screen name="index" />
      <Stack.Screen name="desktop/index" />
    </Stack>
  );
}
