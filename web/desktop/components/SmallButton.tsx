import Ionicons from '@expo/vector-icons/Ionicons';
import { Pressable, StyleSheet, Text } from 'react-native';

import { focusRing, useDesktopPalette, webPressStyle } from '../theme/desktop';
import { DIALOG_DEFAULT_PROPS } from './dialogFocus';
import type { IconName } from './icons';

export interface SmallButtonProps {
  label: string;
  icon?: IconName;
  onPress?: () => void;
  primary?: boolean;
  disabled?: boolean;
  /** The button Enter presses when its dialog opens: it takes the focus first. */
  isDefault?: boolean;
  /** The keyboard focus ring, where the palette's would not stand out (on the viewer's dark bar). */
  ringColour?: string;
  testID?: string;
}

// The compact button of the desktop screens.
export function SmallButton({
  label,
  icon,
  onPress,
  primary = false,
  disabled = false,
  isDefault = false,
  ringColour,
  testID,
}: SmallButtonProps) {
  const palette = useDesktopPalette();
  const inactive = disabled || !onPress;
  const tint = primary
    ? { border: palette.primary, background: palette.primary, content: palette.onPrimary }
    : { border: palette.border, background: palette.fieldBg, content: palette.text };

  return (
    <Pressable
      onPress={onPress}
      disabled={inactive}
      role="button"
      aria-label={label}
      aria-disabled={inactive}
      testID={testID}
      {...(isDefault ? DIALOG_DEFAULT_PROPS : null)}
      style={webPressStyle(({ hovered, focused }) => [
        styles.button,
        { borderColor: tint.border, backgroundColor: tint.background },
        hovered && !inactive && styles.hovered,
        inactive && styles.inactive,
        focused && focusRing(ringColour ?? palette.focusRing, 1),
      ])}
    >
      {icon ? <Ionicons name={icon} size={14} color={tint.content} style={styles.icon} /> : null}
      <Text style={[styles.label, { color: tint.content }]}>{label}</Text>
    </Pressable>
  );
}

const styles = StyleSheet.create({
  button: {
    flexDirection: 'row',
    alignItems: 'center',
    height: 28,
    paddingHorizontal: 10,
    borderRadius: 7,
    borderWidth: 1,
  },
  hovered: { opacity: 0.88 },
  inactive: { opacity: 0.5 },
  icon: { marginRight: 5 },
  label: { fontSize: 12, fontWeight: '600' },
});
