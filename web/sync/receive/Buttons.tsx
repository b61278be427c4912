import { Children, type ReactNode } from 'react';
import { StyleSheet, View } from 'react-native';

// The buttons at the foot of a phone sheet, right-aligned; empty ones (null, false) are left out.
export function Buttons({ children }: { children?: ReactNode }) {
  const buttons = Children.toArray(children);
  if (buttons.length === 0) return null;
  return <View style={styles.row}>{buttons}</View>;
}

const styles = StyleSheet.create({
  row: { flexDirection: 'row', justifyContent: 'flex-end', gap: 8, marginTop: 16 },
});
