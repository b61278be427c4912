import Ionicons from '@expo/vector-icons/Ionicons';
import { StyleSheet, Text, View, type StyleProp, type ViewStyle } from 'react-native';

import { desktopType, useDesktopPalette } from '../theme/desktop';

export interface PickedFileRowProps {
  name: string;
  /** The space around the row, which differs between the screens that show it. */
  style?: StyleProp<ViewStyle>;
}

// The backup file being restored: a lock icon and its name on one line.
export function PickedFileRow({ name, style }: PickedFileRowProps) {
  const palette = useDesktopPalette();
  return (
    <View style={[styles.row, { borderColor: palette.border }, style]}>
      <Ionicons name="document-lock-outline" size={18} color={palette.textMuted} style={styles.icon} />
      <Text numberOfLines={1} style={[desktopType.value, styles.name, { color: palette.text }]}>
        {name}
      </Text>
    </View>
  );
}

const styles = StyleSheet.create({
  row: { flexDirection: 'row', alignItems: 'center', height: 40, borderWidth: 1, borderRadius: 8, paddingHorizontal: 10 },
  icon: { marginRight: 8 },
  name: { flex: 1 },
});
