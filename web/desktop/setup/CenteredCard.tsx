import type { ReactNode } from 'react';
import { ScrollView, StyleSheet, View } from 'react-native';

import { COVERABLE_SCROLL_PROPS } from '../components/coverableScroll';
import { useDesktopPalette } from '../theme/desktop';

// The card in which the setup and unlock screens are drawn, centred in the window. It scrolls when
// the window is lower than the card.
export function CenteredCard({ children }: { children: ReactNode }) {
  const palette = useDesktopPalette();
  return (
    <ScrollView {...COVERABLE_SCROLL_PROPS} style={{ backgroundColor: palette.detailsBg }} contentContainerStyle={styles.space}>
      <View style={[styles.card, { borderColor: palette.border, backgroundColor: palette.surface }]}>{children}</View>
    </ScrollView>
  );
}

const styles = StyleSheet.create({
  space: { flexGrow: 1, alignItems: 'center', justifyContent: 'center', padding: 24 },
  card: { width: 460, maxWidth: '100%', borderRadius: 16, borderWidth: 1, padding: 32 },
});
