import Ionicons from '@expo/vector-icons/Ionicons';
import { StyleSheet, Text, View } from 'react-native';

import type { IconName } from '../components/icons';
import { SmallButton } from '../components/SmallButton';
import { desktopType, useDesktopPalette, WRAPPED_VALUE } from '../theme/desktop';
import { FieldBox } from './FieldRow';

export interface FileCardProps {
  icon: IconName;
  name: string;
  meta: string;
  label: 'Open' | 'Play';
  /** Without it the button shows, disabled. */
  onOpen?: () => void;
}

export function FileCard({ icon, name, meta, label, onOpen }: FileCardProps) {
  const palette = useDesktopPalette();
  return (
    <FieldBox>
      <View style={styles.row}>
        <Ionicons name={icon} size={26} color={palette.isDark ? palette.accent : palette.primary} />
        <View style={styles.texts}>
          <Text style={[desktopType.value, styles.name, { color: palette.text }, WRAPPED_VALUE]}>
            {name}
          </Text>
          <Text style={[desktopType.rowSub, { color: palette.textMuted }]}>{meta}</Text>
        </View>
        <SmallButton label={label} icon={label === 'Play' ? 'play' : 'eye-outline'} primary onPress={onOpen} disabled={!onOpen} />
      </View>
    </FieldBox>
  );
}

const styles = StyleSheet.create({
  row: { flexDirection: 'row', alignItems: 'center' },
  texts: { flex: 1, minWidth: 0, marginLeft: 12, marginRight: 12 },
  name: { fontWeight: '600' },
});
