import { useRef, type ReactNode } from 'react';
import { Pressable, StyleSheet, View, type ViewStyle } from 'react-native';

import { useDesktopPalette } from '../theme/desktop';
import { useDialogFocus } from './dialogFocus';

// Stacking of what covers the screen: sheets under the import sheet, dialogs above both.
export const MODAL_LAYER = { sheet: 30, importSheet: 35, dialog: 40 } as const;

export interface ModalBackdropProps {
  layer: number;
  /** The backdrop is a button for assistive technology; this is its label. */
  label: string;
  onPress: () => void;
  testID?: string;
  children: ReactNode;
}

// The window dimmed under a sheet or dialog, which sits centred above it; pressing the backdrop
// calls onPress. The focus moves into the sheet or dialog and stays there until it closes.
export function ModalBackdrop({ layer, label, onPress, testID, children }: ModalBackdropProps) {
  const centre = useRef<View>(null);
  useDialogFocus(centre);
  return (
    <View style={[styles.overlay, { zIndex: layer }]}>
      {/* A button for assistive technology and the mouse, but no stop of the Tab key: the sheet's own
          buttons are the way out from the keyboard. */}
      <Pressable style={styles.scrim} onPress={onPress} role="button" aria-label={label} testID={testID} tabIndex={-1} />
      <View ref={centre} style={styles.centre} pointerEvents="box-none">
        {children}
      </View>
    </View>
  );
}

export interface ModalCardProps {
  role: 'dialog' | 'alertdialog';
  width: number;
  /** The id of the card's title or message, or else its label. */
  labelledBy?: string;
  label?: string;
  testID?: string;
  children: ReactNode;
}

// The card of a sheet or dialog. In a window too low for it, it scrolls inside itself, so that its
// title and its buttons stay within reach and nothing it holds reaches past the backdrop.
export function ModalCard({ role, width, labelledBy, label, testID, children }: ModalCardProps) {
  const palette = useDesktopPalette();
  return (
    <View
      role={role}
      aria-modal
      aria-labelledby={labelledBy}
      aria-label={label}
      testID={testID}
      style={[styles.card, { width, backgroundColor: palette.surface, borderColor: palette.border }]}
    >
      {children}
    </View>
  );
}

const fill = { position: 'absolute', top: 0, right: 0, bottom: 0, left: 0 } as const;
// Web styles that React Native's types do not know.
const scrollsInside = { overflowY: 'auto', overscrollBehavior: 'contain' } as unknown as ViewStyle;

const styles = StyleSheet.create({
  overlay: { ...fill, overflow: 'hidden' },
  scrim: { ...fill, backgroundColor: 'rgba(0,0,0,0.35)' },
  centre: { ...fill, alignItems: 'center', justifyContent: 'center', padding: 16 },
  card: { maxWidth: '100%', maxHeight: '100%', borderRadius: 14, borderWidth: 1, padding: 22, ...scrollsInside },
});
