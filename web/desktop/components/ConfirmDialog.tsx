import { useId } from 'react';
import { Pressable, StyleSheet, Text, View } from 'react-native';

import { desktopType, useDesktopPalette } from '../theme/desktop';
import { SmallButton } from './SmallButton';
import { useEscapeLayer } from './useEscapeLayer';

export interface ConfirmDialogProps {
  message: string;
  confirmLabel: string;
  cancelLabel?: string;
  onConfirm: () => void;
  onCancel: () => void;
  cancelIsPrimary?: boolean;
}

// A modal alert with one or two buttons, above everything but nothing else.
export function ConfirmDialog({
  message,
  confirmLabel,
  cancelLabel,
  onConfirm,
  onCancel,
  cancelIsPrimary = false,
}: ConfirmDialogProps) {
  const palette = useDesktopPalette();
  const messageId = useId();
  useEscapeLayer(onCancel);

  return (
    <View style={styles.overlay}>
      <Pressable
        style={styles.scrim}
        onPress={onCancel}
        role="button"
        aria-label={cancelLabel ?? confirmLabel}
        testID="confirm-dialog-scrim"
      />
      <View style={styles.centre} pointerEvents="box-none">
        <View
          role="alertdialog"
          aria-modal
          aria-labelledby={messageId}
          style={[styles.card, { backgroundColor: palette.surface, borderColor: palette.border }]}
        >
          <Text nativeID={messageId} style={[desktopType.value, { color: palette.text }]}>
            {message}
          </Text>
          <View style={styles.buttons}>
            {cancelLabel !== undefined ? (
              <>
                <SmallButton label={cancelLabel} onPress={onCancel} primary={cancelIsPrimary} />
                <View style={styles.buttonGap} />
              </>
            ) : null}
            <SmallButton label={confirmLabel} onPress={onConfirm} primary={!cancelIsPrimary} />
          </View>
        </View>
      </View>
    </View>
  );
}

const fill = { position: 'absolute', top: 0, right: 0, bottom: 0, left: 0 } as const;

const styles = StyleSheet.create({
  overlay: { ...fill, zIndex: 40 },
  scrim: { ...fill, backgroundColor: 'rgba(0,0,0,0.35)' },
  centre: { ...fill, alignItems: 'center', justifyContent: 'center' },
  card: { width: 400, borderRadius: 14, borderWidth: 1, padding: 22 },
  buttons: { flexDirection: 'row', justifyContent: 'flex-end', marginTop: 18 },
  buttonGap: { width: 8 },
});
