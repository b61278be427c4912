// TEMPORARY: a stand-in until the three-pane vault browser lands. It shows which vault is open and
// locks it, which is all the frame needs to be seen working end to end.
import { StyleSheet, Text, View } from 'react-native';

import { useVault } from '../../core/vault';
import { Button } from '../components/Button';
import { DESKTOP_COPY } from '../copy';
import { setLockCause } from '../lock/lockCause';
import { desktopType, useDesktopPalette } from '../theme/desktop';

export interface VaultBrowserProps {
  onOpenSettings: () => void;
  covered: boolean;
}

export function VaultBrowser(_props: VaultBrowserProps) {
  const palette = useDesktopPalette();
  const { vault, lock } = useVault();
  return (
    <View style={[styles.page, { backgroundColor: palette.detailsBg }]}>
      <Text role="heading" style={[desktopType.title, styles.title, { color: palette.text }]}>
        {vault?.name ?? ''}
      </Text>
      <Button
        title={DESKTOP_COPY.lockNow}
        icon="lock-closed-outline"
        variant="outline"
        onPress={() => {
          // A lock the user asks for has no cause to show afterwards.
          setLockCause(null);
          lock('explicit');
        }}
      />
    </View>
  );
}

const styles = StyleSheet.create({
  page: { flex: 1, alignItems: 'center', justifyContent: 'center', padding: 24 },
  title: { marginBottom: 24 },
});
