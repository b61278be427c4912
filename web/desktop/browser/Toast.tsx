import { StyleSheet, Text, View } from 'react-native';

import { useDesktopPalette } from '../theme/desktop';

// The browser's short notice, such as the one after a copy.
export function Toast({ text }: { text: string }) {
  const palette = useDesktopPalette();
  const colours = palette.isDark
    ? { backgroundColor: palette.surface, color: palette.text }
    : { backgroundColor: palette.primary, color: palette.onPrimary };
  return (
    <View aria-live="polite" style={[styles.toast, { backgroundColor: colours.backgroundColor, borderColor: palette.border }]}>
      <Text style={[styles.text, { color: colours.color }]}>{text}</Text>
    </View>
  );
}

const styles = StyleSheet.create({
  toast: {
    position: 'absolute',
    bottom: 54,
    right: 32,
    // A longer notice wraps beside the list rather than running across the window.
    maxWidth: 420,
    borderRadius: 8,
    borderWidth: StyleSheet.hairlineWidth,
    paddingHorizontal: 14,
    paddingVertical: 9,
    zIndex: 15,
  },
  text: { fontSize: 13, fontWeight: '600' },
});
