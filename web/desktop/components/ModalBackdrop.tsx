import type { ReactNode } from 'react';
import { Pressable, StyleSheet, View } from 'react-native';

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
// calls onPress.
export function ModalBackdrop({ layer, label, onPress, testID, children }: ModalBackdropProps) {
  return (
    <View style={[styles.overlay, { zIndex: layer }]}>
      <Pressable style={styles.scrim} onPress={onPress} role="button" aria-label={label} testID={testID} />
      <View style={styles.centre} pointerEvents="box-none">
        {children}
      </View>
    </View>
  );
}

const fill = { position: 'absolute', top: 0, right: 0, bottom: 0, left: 0 } as const;

const styles = StyleSheet.create({
  overlay: fill,
  scrim: { ...fill, backgroundColor: 'rgba(0,0,0,0.35)' },
  centre: { ...fill, alignItems: 'center', justifyContent: 'center' },
});
