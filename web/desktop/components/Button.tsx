import Ionicons from '@expo/vector-icons/Ionicons';
import { ActivityIndicator, Pressable, StyleSheet, Text, View, type StyleProp, type ViewStyle } from 'react-native';

import { useTheme } from '../theme/ThemeProvider';
import type { Palette } from '../theme/tokens';
import type { IconName } from './icons';
import { usePressScale } from './motion';

export type ButtonVariant = 'primary' | 'secondary' | 'outline' | 'danger';
export type ButtonSize = 'sm' | 'md' | 'lg';

export interface ButtonProps {
  title: string;
  onPress?: () => void;
  variant?: ButtonVariant;
  size?: ButtonSize;
  icon?: IconName;
  disabled?: boolean;
  loading?: boolean;
  style?: StyleProp<ViewStyle>;
  accessibilityLabel?: string;
  accessibilityHint?: string;
  testID?: string;
  /** The button acts on what was typed into a field: a click leaves the focus in the field. */
  keepsFieldFocus?: boolean;
}

// Keeps the focus where it is when the pointer goes down on the button.
const keepFocus = { onMouseDown: (event: { preventDefault(): void }) => event.preventDefault() };

function variantColors(colors: Palette, variant: ButtonVariant) {
  switch (variant) {
    case 'secondary':
      return { background: colors.accent, text: colors.onAccent, border: colors.accent };
    case 'outline':
      return { background: 'transparent', text: colors.primary, border: colors.border };
    case 'danger':
      return { background: colors.danger, text: '#FFFFFF', border: colors.danger };
    default:
      return { background: colors.primary, text: colors.onPrimary, border: colors.primary };
  }
}

const SIZES: Record<ButtonSize, { height: number; paddingHorizontal: number; fontSize: number }> = {
  sm: { height: 44, paddingHorizontal: 16, fontSize: 14 },
  md: { height: 48, paddingHorizontal: 24, fontSize: 16 },
  lg: { height: 56, paddingHorizontal: 32, fontSize: 18 },
};

export function Button({
  title,
  onPress,
  variant = 'primary',
  size = 'md',
  icon,
  disabled = false,
  loading = false,
  style,
  accessibilityLabel,
  accessibilityHint,
  testID,
  keepsFieldFocus = false,
}: ButtonProps) {
  const { colors, radii } = useTheme();
  const { style: pressStyle, onPressIn, onPressOut } = usePressScale();
  const tint = variantColors(colors, variant);
  const metrics = SIZES[size];
  const inactive = disabled || loading;

  return (
    <View style={[pressStyle, style]}>
      <Pressable
        {...(keepsFieldFocus ? keepFocus : null)}
        onPress={onPress}
        onPressIn={onPressIn}
        onPressOut={onPressOut}
        disabled={inactive}
        role="button"
        aria-label={accessibilityLabel ?? title}
        aria-disabled={inactive}
        aria-busy={loading}
        accessibilityHint={accessibilityHint}
        testID={testID}
        style={[
          styles.button,
          {
            height: metrics.height,
            paddingHorizontal: metrics.paddingHorizontal,
            borderRadius: radii.md,
            backgroundColor: tint.background,
            borderColor: tint.border,
          },
          inactive && styles.inactive,
        ]}
      >
        {loading ? (
          <ActivityIndicator size="small" color={tint.text} />
        ) : icon ? (
          <Ionicons name={icon} size={metrics.fontSize + 2} color={tint.text} />
        ) : null}
        {loading || icon ? <View style={styles.gap} /> : null}
        <Text style={[styles.title, { color: tint.text, fontSize: metrics.fontSize }]}>{title}</Text>
      </Pressable>
    </View>
  );
}

const styles = StyleSheet.create({
  button: { flexDirection: 'row', alignItems: 'center', justifyContent: 'center', borderWidth: 1.5 },
  inactive: { opacity: 0.5 },
  gap: { width: 8 },
  title: { fontWeight: '600' },
});
