// The look the import sheet's steps share.
import { StyleSheet } from 'react-native';

import type { DesktopPalette } from '../theme/desktop';

export function fieldStyle(palette: DesktopPalette) {
  return [importStyles.field, { borderColor: palette.border, color: palette.text, backgroundColor: palette.background }];
}

export const importStyles = StyleSheet.create({
  block: { marginBottom: 12 },
  line: { marginBottom: 10 },
  hint: { marginTop: 6, marginBottom: 4 },
  fieldLabel: { marginBottom: 6 },
  field: { height: 38, borderWidth: 1, borderRadius: 8, paddingHorizontal: 10, fontSize: 14 },
  fileRow: { marginBottom: 12 },
  buttons: { flexDirection: 'row', justifyContent: 'flex-end', gap: 8, marginTop: 14 },
  option: { borderWidth: 1, borderRadius: 8, paddingHorizontal: 12, paddingVertical: 8, marginTop: 8 },
  shrink: { borderLeftWidth: 3, paddingLeft: 12, marginBottom: 10 },
  shrinkLabel: { marginTop: 10 },
});
