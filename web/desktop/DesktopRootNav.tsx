import { Stack, useRouter, useSegments } from 'expo-router';
import { useEffect } from 'react';

import { useTheme } from './theme/ThemeProvider';

// The desktop knows two routes, "/" and "/desktop"; any other address is replaced by /desktop
// (replacing the history entry rather than adding one).
export function DesktopRootNav() {
  const { colors } = useTheme();
  const segments = useSegments();
  const router = useRouter();
  const first = segments[0] as string | undefined;

  useEffect(() => {
    if (first !== undefined && first !== 'desktop') router.replace('/desktop');
  }, [first, router]);

  // The idle auto-lock and the stored appearance start here once they exist.

  return (
    <Stack screenOptions={{ headerShown: false, animation: 'none', contentStyle: { backgroundColor: colors.background } }}>
      <Stack.Screen name="index" />
      <Stack.Screen name="desktop/index" />
    </Stack>
  );
}
