import Ionicons from '@expo/vector-icons/Ionicons';
import { StyleSheet, Text, View } from 'react-native';

import type { IconName } from '../../desktop/components/icons';
import { desktopType, useDesktopPalette } from '../../desktop/theme/desktop';

export interface NoteProps {
  icon: IconName;
  text: string;
}

// A hint row of the phone sheets: an icon and a short muted text in a bordered row.
export function Note({ icon, text }: NoteProps) {
  const palette = useDesktopPalette();
  return (
    <View style={[styles.row, { borderColor: palette.border }]}>
      <Ionicons name={icon} size={16} color={palette.textMuted} style={styles.icon} />
      <Text style={[desktopType.rowSub, styles.text, { color: palette.textMuted }]}>{text}</Text>
    </View>
  );
}

const styles = StyleSheet.create({
  row: { flexDirection: 'row', alignItems: 'flex-start', borderWidth: 1, borderRadius: 8, padding: 10, marginTop: 12 },
  icon: { marginRight: 8, marginTop: 0 },
  text: { flex: 1 },
});
