import { useMemo } from 'react';
import { StyleSheet, View } from 'react-native';
import Svg, { Path, Rect } from 'react-native-svg';
import { encode } from 'uqr';

/** Modules of white around the code, which readers need to find it. */
const QUIET_ZONE = 4;

export interface TransferQrCodeProps {
  value: string;
  size: number;
  label: string;
}

/** The modules of a value's QR code (level M, never raised) as one path of unit squares, quiet zone included. */
export function qrDrawing(value: string): { viewBox: number; path: string } {
  const { size, data } = encode(value, { ecc: 'M', boostEcc: false, border: 0 });
  const squares: string[] = [];
  data.forEach((row, y) =>
    row.forEach((dark, x) => {
      if (dark) squares.push(`M${x + QUIET_ZONE} ${y + QUIET_ZONE}h1v1h-1z`);
    }),
  );
  return { viewBox: size + 2 * QUIET_ZONE, path: squares.join('') };
}

// A code for the phone to scan, black on white whatever the theme.
export function TransferQrCode({ value, size, label }: TransferQrCodeProps) {
  const drawing = useMemo(() => qrDrawing(value), [value]);
  return (
    <View role="img" aria-label={label} style={[styles.frame, { width: size, height: size }]}>
      <Svg width={size} height={size} viewBox={`0 0 ${drawing.viewBox} ${drawing.viewBox}`}>
        <Rect x={0} y={0} width={drawing.viewBox} height={drawing.viewBox} fill="#FFFFFF" />
        <Path d={drawing.path} fill="#000000" />
      </Svg>
    </View>
  );
}

const styles = StyleSheet.create({
  frame: { backgroundColor: '#FFFFFF', alignSelf: 'center' },
});
