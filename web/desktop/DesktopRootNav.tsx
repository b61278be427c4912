import { Stack } from 'expo-router';

// The desktop knows two routes, "/" and "/desktop"; the not-found route sends every other
// address to /desktop, replacing the history entry rather than adding one.
export function DesktopRootNav() {
  return (
    <Stack screenOptions={{ headerShown: false, animation: 'none' }}>
      <Stack.Screen name="index" />
      <Stack.Screen name="desktop/index" />
    </Stack>
  );
}
