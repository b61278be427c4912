// TEMPORARY: a stand-in until the setup screen with restore, receive and sync-folder opening lands.
// It takes the real screen's properties so that the desktop screen does not change when it does.
import { StyleSheet, Text } from 'react-native';

import type { PickedInfo } from '../../core/host/fileBridge';
import { BrandMark } from '../components/BrandMark';
import { DESKTOP_COPY } from '../copy';
import { desktopType, useDesktopPalette } from '../theme/desktop';
import { CenteredCard } from './CenteredCard';

export interface SetupScreenProps {
  onRestored: (vaultId: string) => void | Promise<void>;
  droppedFile?: PickedInfo | null;
  onReceive?: () => void;
}

export function SetupScreen(_props: SetupScreenProps) {
  const palette = useDesktopPalette();
  return (
    <CenteredCard>
      <BrandMark size={44} />
      <Text role="heading" style={[desktopType.title, styles.title, { color: palette.text }]}>
        {DESKTOP_COPY.setup.title}
      </Text>
      <Text style={[desktopType.value, { color: palette.textMuted }]}>No vault on this computer yet.</Text>
    </CenteredCard>
  );
}

const styles = StyleSheet.create({
  title: { marginTop: 16, marginBottom: 12 },
});
