import { StyleSheet, Text, View } from 'react-native';

import { MODAL_LAYER, ModalBackdrop, ModalCard } from '../components/ModalBackdrop';
import { SmallButton } from '../components/SmallButton';
import { DESKTOP_COPY } from '../copy';
import { desktopType, useDesktopPalette } from '../theme/desktop';
import { isMacPlatform, SHORTCUTS } from './keys';

export interface ShortcutListProps {
  onClose: () => void;
}

// The list of keyboard shortcuts. It does not take Escape itself: the screen that shows it closes
// it through its own Escape shortcut.
export function ShortcutList({ onClose }: ShortcutListProps) {
  const palette = useDesktopPalette();
  const mod = isMacPlatform() ? '\u2318' : 'Ctrl';

  return (
    <ModalBackdrop layer={MODAL_LAYER.dialog} label="Close keyboard shortcuts" onPress={onClose}>
      <ModalCard role="dialog" width={420} label={DESKTOP_COPY.shortcuts}>
        <Text role="heading" style={[desktopType.title, styles.title, { color: palette.text }]}>
          {DESKTOP_COPY.shortcuts}
        </Text>
        {SHORTCUTS.map((shortcut) => (
          <View key={shortcut.action} style={[styles.row, { borderBottomColor: palette.border }]}>
            <Text style={[desktopType.value, styles.label, { color: palette.text }]}>{shortcut.label}</Text>
            <View style={styles.keys}>
              {shortcut.keys.map((key, index) => (
                <Text
                  key={key}
                  style={[
                    styles.cap,
                    index > 0 && styles.capGap,
                    { color: palette.text, borderColor: palette.border, backgroundColor: palette.background },
                  ]}
                >
                  {key === 'Mod' ? mod : key}
                </Text>
              ))}
            </View>
          </View>
        ))}
        <View style={styles.footer}>
          <SmallButton label="Done" primary isDefault onPress={onClose} />
        </View>
      </ModalCard>
    </ModalBackdrop>
  );
}

const styles = StyleSheet.create({
  title: { fontSize: 18, lineHeight: 24, marginBottom: 12 },
  row: { flexDirection: 'row', alignItems: 'center', paddingVertical: 8, borderBottomWidth: StyleSheet.hairlineWidth },
  label: { flex: 1 },
  keys: { flexDirection: 'row' },
  cap: {
    fontSize: 12,
    fontWeight: '600',
    minWidth: 26,
    textAlign: 'center',
    paddingHorizontal: 6,
    paddingVertical: 2,
    borderWidth: 1,
    borderRadius: 5,
  },
  capGap: { marginLeft: 4 },
  footer: { flexDirection: 'row', justifyContent: 'flex-end', marginTop: 14 },
});
