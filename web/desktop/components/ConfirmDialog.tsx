import { useId } from 'react';
import { StyleSheet, Text, View } from 'react-native';

import { desktopType, useDesktopPalette } from '../theme/desktop';
import { MODAL_LAYER, ModalBackdrop, ModalCard } from './ModalBackdrop';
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

// A modal alert with one or two buttons, above everything but nothing else. The primary button has
// the focus when it opens, so Enter answers it.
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
    <ModalBackdrop
      layer={MODAL_LAYER.dialog}
      label={cancelLabel ?? confirmLabel}
      onPress={onCancel}
      testID="confirm-dialog-scrim"
    >
      <ModalCard role="alertdialog" width={400} labelledBy={messageId}>
        <Text nativeID={messageId} style={[desktopType.value, { color: palette.text }]}>
          {message}
        </Text>
        <View style={styles.buttons}>
          {cancelLabel !== undefined ? (
            <>
              <SmallButton label={cancelLabel} onPress={onCancel} primary={cancelIsPrimary} isDefault={cancelIsPrimary} />
              <View style={styles.buttonGap} />
            </>
          ) : null}
          <SmallButton label={confirmLabel} onPress={onConfirm} primary={!cancelIsPrimary} isDefault={!cancelIsPrimary} />
        </View>
      </ModalCard>
    </ModalBackdrop>
  );
}

const styles = StyleSheet.create({
  buttons: { flexDirection: 'row', justifyContent: 'flex-end', marginTop: 18 },
  buttonGap: { width: 8 },
});
