import { memo, useRef } from 'react';
import { StyleSheet, View, type ViewProps, type ViewStyle } from 'react-native';

export interface PaneDividerProps {
  /** The width of the pane on its left. */
  value: number;
  min: number;
  max: number;
  onChange: (width: number) => void;
}

export function dividerWidth(start: number, moved: number, min: number, max: number): number {
  return Math.round(Math.min(max, Math.max(min, start + moved)));
}

// A strip over the edge between two panes; dragging it resizes the pane on its left.
export const PaneDivider = memo(function PaneDivider({ value, min, max, onChange }: PaneDividerProps) {
  const latest = useRef({ value, min, max, onChange });
  latest.current = { value, min, max, onChange };

  const drag = {
    onPointerDown: (event: { clientX: number; button: number; preventDefault: () => void }) => {
      if (event.button !== 0) return;
      event.preventDefault();
      const startX = event.clientX;
      const startValue = latest.current.value;
      const move = (moved: PointerEvent) => {
        const { min: low, max: high, onChange: change } = latest.current;
        change(dividerWidth(startValue, moved.clientX - startX, low, high));
      };
      const end = () => {
        window.removeEventListener('pointermove', move);
        window.removeEventListener('pointerup', end);
        window.removeEventListener('pointercancel', end);
      };
      window.addEventListener('pointermove', move);
      window.addEventListener('pointerup', end);
      window.addEventListener('pointercancel', end);
    },
  } as unknown as ViewProps;

  return (
    <View style={styles.edge}>
      <View aria-hidden testID="pane-divider" style={[styles.strip, RESIZE_POINTER]} {...drag} />
    </View>
  );
});

const styles = StyleSheet.create({
  edge: { width: 0, zIndex: 2 },
  strip: { position: 'absolute', top: 0, bottom: 0, left: -3, width: 6 },
});

// The web view's pointer for resizing columns, which React Native's types do not know.
const RESIZE_POINTER = { cursor: 'col-resize' } as unknown as ViewStyle;
