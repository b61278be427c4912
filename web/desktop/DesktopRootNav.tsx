import { Stack, useRouter, useSegments } from 'expo-router';
import { useEffect } from 'react';

import { useDesktopFrame } from './frame/useDesktopFrame';

// The desktop knows two routes, "/" and "/desktop"; any other address is replaced by /desktop
// (replacing the history entry rather than adding one).
export function DesktopRootNav() {
  const background = useDesktopFrame();
  const segments = useSegments();
  const router = useRouter();
  const first = segments[0] as string | undefined;

  useEffect(() => {
    if (first !== undefined && first !== 'desktop') router.replace('/desktop');
  }, [first, router]);

  return (
    <Stack screenOptions={{ headerShown: false, animation: 'none', contentStyle: { backgroundColor: background } }}>
      <Stack.Screen name="index" />
      <Stack.Screen name="desktop/index" />
    </Stack>
  );
}
