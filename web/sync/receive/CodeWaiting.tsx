import type { ReactNode } from 'react';
import { StyleSheet, Text, View } from 'react-native';

import { DESKTOP_COPY } from '../../desktop/copy';
import { desktopType, useDesktopPalette } from '../../desktop/theme/desktop';
import { Buttons } from './Buttons';
import { Note } from './Note';
import { CANT_REACH_AFTER_MS, mmss } from './receiveText';
import { TransferQrCode } from './TransferQrCode';

const QR_SIZE = 240;

export interface CodeWaitingProps {
  code: string;
  codeLabel: string;
  expiresAt: number;
  /** From the sheet's code clock. */
  now: number;
  waitingSince: number | null;
  /** The lines above the code. */
  intro: ReactNode;
  buttons: ReactNode;
}

// A code for the phone to scan, its countdown and, after a while without the phone, the hint that
// it may not reach this computer.
export function CodeWaiting({ code, codeLabel, expiresAt, now, waitingSince, intro, buttons }: CodeWaitingProps) {
  const palette = useDesktopPalette();
  const copy = DESKTOP_COPY.receiveSheet;
  const hint = waitingSince !== null && now - waitingSince >= CANT_REACH_AFTER_MS;
  return (
    <View>
      {intro}
      <View style={styles.qr}>
        <TransferQrCode value={code} size={QR_SIZE} label={codeLabel} />
      </View>
      <Text aria-live="polite" style={[desktopType.value, styles.countdown, { color: palette.textMuted }]}>
        {copy.expiresIn(mmss(expiresAt - now))}
      </Text>
      {hint ? <Note icon="wifi-outline" text={copy.cantReach} /> : null}
      <Buttons>{buttons}</Buttons>
    </View>
  );
}

const styles = StyleSheet.create({
  qr: { alignItems: 'center', marginVertical: 12 },
  countdown: { textAlign: 'center' },
});
