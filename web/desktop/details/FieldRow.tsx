import { useEffect, useState, type ReactNode } from 'react';
import { StyleSheet, Text, View } from 'react-native';

import { SmallButton } from '../components/SmallButton';
import { desktopType, SECRET_FACE, useDesktopPalette, WRAPPED_VALUE } from '../theme/desktop';
import { bullets } from './format';

export interface FieldRowProps {
  label: string;
  value: string | null | undefined;
  secret?: boolean;
  /** Given when the row has a copy button; called with the row's value. */
  onCopy?: (value: string) => void;
  /** What the copy button copies, when not the value itself. */
  copyValue?: string;
  children?: ReactNode;
}

// The box every field of the pane sits in.
export function FieldBox({ children }: { children: ReactNode }) {
  const palette = useDesktopPalette();
  return <View style={[styles.box, { borderColor: palette.border, backgroundColor: palette.fieldBg }]}>{children}</View>;
}

// One labelled value. A secret starts hidden and hides again whenever its value changes; it is
// never selectable as text, so it only leaves the pane through the copy button. Whatever is shown
// is shown whole, over as many lines as the pane's width asks; in a narrow pane the buttons go
// under the value rather than squeezing it.
export function FieldRow({ label, value, secret = false, onCopy, copyValue, children }: FieldRowProps) {
  const palette = useDesktopPalette();
  // The value that was revealed: a new value is never shown, not even for one frame, until asked.
  const [revealedValue, setRevealedValue] = useState<string | null>(null);
  useEffect(() => setRevealedValue(null), [value]);
  if (value === null || value === undefined || value === '') return null;

  const revealed = revealedValue === value;
  const hidden = secret && !revealed;
  const copied = copyValue ?? value;
  return (
    <FieldBox>
      <Text style={[desktopType.label, { color: palette.textMuted }]}>{label.toUpperCase()}</Text>
      <View style={styles.valueRow}>
        <Text
          selectable={!secret}
          numberOfLines={hidden ? 1 : undefined}
          aria-label={hidden ? `${label}, hidden` : undefined}
          style={[
            desktopType.value,
            styles.value,
            { color: palette.text },
            hidden ? styles.mask : WRAPPED_VALUE,
            secret && styles.unselectable,
            secret && revealed && SECRET_FACE,
          ]}
        >
          {hidden ? bullets(value) : value}
        </Text>
        {secret || (onCopy && copied !== '') ? (
          <View style={styles.buttons}>
            {secret ? (
              <SmallButton
                label={revealed ? 'Hide' : 'Show'}
                icon={revealed ? 'eye-off-outline' : 'eye-outline'}
                onPress={() => setRevealedValue(revealed ? null : value)}
              />
            ) : null}
            {onCopy && copied !== '' ? <SmallButton label="Copy" icon="copy-outline" onPress={() => onCopy(copied)} /> : null}
          </View>
        ) : null}
      </View>
      {children}
    </FieldBox>
  );
}

const styles = StyleSheet.create({
  box: { borderWidth: 1, borderRadius: 10, paddingHorizontal: 14, paddingVertical: 11, marginBottom: 10 },
  valueRow: { flexDirection: 'row', flexWrap: 'wrap', alignItems: 'center', columnGap: 6, rowGap: 8, marginTop: 5 },
  // Below this width the value takes the whole line and the buttons go under it, to the right.
  value: { flexGrow: 1, flexShrink: 1, flexBasis: 140, minWidth: 0 },
  mask: { letterSpacing: 2 },
  unselectable: { userSelect: 'none' },
  buttons: { flexDirection: 'row', columnGap: 6, marginLeft: 'auto' },
});
