import Ionicons from '@expo/vector-icons/Ionicons';
import { useCallback, useRef, useState, type Ref } from 'react';
import { Pressable, StyleSheet, Text, TextInput, View, type TextInputProps } from 'react-native';

import { useTheme } from '../theme/ThemeProvider';
import type { IconName } from './icons';
import { useKeyboardActionFocus } from './keyboardActions';
import { useFocusWhenUncovered } from './useInert';

export interface InputProps extends TextInputProps {
  label?: string;
  leftIcon?: IconName;
  rightIcon?: IconName;
  onRightIconPress?: () => void;
  rightIconAccessibilityLabel?: string;
  ref?: Ref<TextInput>;
}

const HIT_SLOP = 12;

export function Input({
  label,
  leftIcon,
  rightIcon,
  onRightIconPress,
  rightIconAccessibilityLabel,
  accessibilityHint,
  accessibilityLabel,
  secureTextEntry = false,
  multiline = false,
  onFocus,
  onBlur,
  style,
  ref,
  ...field
}: InputProps) {
  const { colors, radii, typography } = useTheme();
  const [focused, setFocused] = useState(false);
  const [masked, setMasked] = useState(true);
  useKeyboardActionFocus();
  const own = useRef<TextInput | null>(null);
  const setRef = useCallback(
    (node: TextInput | null) => {
      own.current = node;
      if (typeof ref === 'function') ref(node);
      else if (ref) (ref as { current: TextInput | null }).current = node;
    },
    [ref],
  );
  useFocusWhenUncovered(own, field.autoFocus === true);

  // A multi-line secret (a note, say) stays readable; it is still encrypted when saved.
  const revealable = secureTextEntry && !multiline;

  return (
    <View style={styles.block}>
      {label ? (
        <Text style={[typography.bodySmall, styles.label, { color: colors.textMuted }]}>{label}</Text>
      ) : null}
      <View
        style={[
          styles.container,
          {
            borderRadius: radii.md,
            backgroundColor: colors.surface,
            borderColor: focused ? colors.accent : colors.border,
          },
        ]}
      >
        {leftIcon ? <Ionicons name={leftIcon} size={20} color={colors.textMuted} style={styles.leftIcon} /> : null}
        <TextInput
          {...field}
          ref={setRef}
          multiline={multiline}
          secureTextEntry={revealable && masked}
          autoComplete={secureTextEntry ? 'off' : field.autoComplete}
          accessibilityLabel={accessibilityLabel ?? label}
          accessibilityHint={accessibilityHint}
          placeholderTextColor={colors.textMuted}
          onFocus={(event) => {
            setFocused(true);
            onFocus?.(event);
          }}
          onBlur={(event) => {
            setFocused(false);
            onBlur?.(event);
          }}
          style={[typography.body, styles.field, { color: colors.text }, style]}
        />
        {revealable ? (
          <Pressable
            onPress={() => setMasked((value) => !value)}
            hitSlop={HIT_SLOP}
            role="button"
            aria-label={masked ? 'Show password' : 'Hide password'}
            accessibilityHint={masked ? 'Double tap to reveal the password' : 'Double tap to hide the password'}
          >
            <Ionicons name={masked ? 'eye-off-outline' : 'eye-outline'} size={20} color={colors.textMuted} />
          </Pressable>
        ) : null}
        {!secureTextEntry && rightIcon ? (
          <Pressable
            onPress={onRightIconPress}
            hitSlop={HIT_SLOP}
            role="button"
            aria-label={rightIconAccessibilityLabel}
          >
            <Ionicons name={rightIcon} size={20} color={colors.textMuted} />
          </Pressable>
        ) : null}
      </View>
      {secureTextEntry && multiline ? (
        <Text style={[typography.caption, styles.caption, { color: colors.textMuted }]}>Encrypted when saved.</Text>
      ) : null}
    </View>
  );
}

const styles = StyleSheet.create({
  block: { marginBottom: 16 },
  label: { fontWeight: '500', marginBottom: 4 },
  container: { flexDirection: 'row', alignItems: 'center', borderWidth: 1.5, minHeight: 48, paddingHorizontal: 12 },
  leftIcon: { marginRight: 8 },
  // The container's border shows focus; the browser's own outline would draw a second ring inside it.
  // WebKit draws an "auto" outline at its own width, so the style is set too.
  field: { flex: 1, paddingVertical: 12, outlineWidth: 0, outlineStyle: 'solid' },
  caption: { marginTop: 4 },
});
