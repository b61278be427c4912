// The one desktop screen: setup, unlock or the vault browser for the state of the vault context,
// with the sheets and dialogs that can cover it.
import { useEffect, useRef, type ReactNode } from 'react';
import { ActivityIndicator, StyleSheet, View } from 'react-native';

import { useCarrier } from '../../core/handOver';
import { useVault } from '../../core/vault';
import { ConfirmDialog } from '../components/ConfirmDialog';
import { useInert } from '../components/useInert';
import { DESKTOP_COPY } from '../copy';
import { restoreLockCause } from '../lock/lockCause';
import { useFreshPageOnLock } from '../lock/useFreshPageOnLock';
import { SetupScreen } from '../setup/SetupScreen';
import { useDesktopDrop, useDesktopMenu } from '../shortcuts/hostEvents';
import { useDesktopPalette } from '../theme/desktop';
import { UnlockScreen } from '../unlock/UnlockScreen';
import { UpdatePrompt } from '../updates/UpdatePrompt';
import { useDesktopUpdates } from '../updates/useDesktopUpdates';
import { openDesktopVaultFromFolder, useLaterParts } from './laterScreens';
import { useLeaveToRouter } from './leaveToRouter';
import { isCovered } from './overlays';
import { chooseScreen, screenMark } from './screenChoice';
import { useDesktopOverlays } from './useDesktopOverlays';

export function DesktopScreen() {
  const palette = useDesktopPalette();
  const { vault, vaults, isLocked, isLoading, loadFailed, loadError, retryLoad, showImportedVault, showOpenedVault } = useVault();
  const noVault = vaults.length === 0 || vault === null;
  const overlays = useDesktopOverlays({ noVault, isLocked });
  const kind = chooseScreen({ isLoading, noVault, isLocked });
  // The page's first tree draws no browser: the router's tree takes over with it.
  const leaving = useLeaveToRouter(kind === 'browser');
  const { settingsOpen, importRequest, receiveOpen } = overlays.state;
  const parts = useLaterParts(kind === 'browser' || settingsOpen || importRequest !== null || receiveOpen);
  // A sheet counts as open once its script is here to show it.
  const shown = parts ? overlays.state : { ...overlays.state, settingsOpen: false, importRequest: null, receiveOpen: false };
  const { notice } = shown;
  // Once per load of the page: the question, or the automatic check.
  const updates = useDesktopUpdates();
  const covered = isCovered(shown, updates.prompt !== null);
  const screenRef = useRef<View>(null);
  useInert(screenRef, covered);

  const carrier = useCarrier('desktop-screen');
  // Why the last page was replaced, for the unlock screen; the host answers it once.
  useEffect(() => {
    if (!carrier.joined) void restoreLockCause();
  }, [carrier]);
  useFreshPageOnLock(vault?.id ?? null, isLocked);

  useDesktopMenu({ ...overlays.menuHandlers, updates: updates.checkNow });
  useDesktopDrop(overlays.onDrop);

  const loading = (
    <View style={[styles.fill, styles.centre, { backgroundColor: palette.detailsBg }]}>
      <ActivityIndicator color={palette.accent} aria-label="Loading Bryndlemar" />
    </View>
  );
  if (leaving) {
    // Nothing to act on, not even a sheet or a dialog, until the router's tree shows them.
    return (
      <View testID="desktop-screen" style={[styles.fill, { backgroundColor: palette.detailsBg }]}>
        <View {...screenMark(kind)} style={styles.fill}>
          {loading}
        </View>
      </View>
    );
  }
  let screen: ReactNode;
  switch (kind) {
    case 'loading':
      screen = loading;
      break;
    case 'setup':
      screen = (
        <SetupScreen
          onRestored={showImportedVault}
          onOpened={showOpenedVault}
          onReceive={overlays.openReceive}
          droppedFile={overlays.state.droppedFile}
          loadError={loadFailed ? loadError : null}
          onRetryLoad={() => void retryLoad()}
          onHeldFile={overlays.heldFile}
          pickRequest={overlays.state.pickRequest}
          openFromFolder={openDesktopVaultFromFolder}
        />
      );
      break;
    case 'unlock':
      screen = <UnlockScreen />;
      break;
    case 'browser':
      screen = parts ? <parts.VaultBrowser onOpenSettings={overlays.openSettings} covered={covered} /> : loading;
      break;
  }

  return (
    <View testID="desktop-screen" style={[styles.fill, { backgroundColor: palette.detailsBg }]}>
      <View ref={screenRef} {...screenMark(kind)} style={styles.fill}>
        {screen}
      </View>
      {/* Later ones lie on top: settings, import, the receive sheet, notices and the update prompt. */}
      {parts && shown.settingsOpen ? (
        <parts.SettingsSheet
          onClose={overlays.closeSettings}
          covered={shown.importRequest !== null || shown.receiveOpen}
          updateChecks={updates.checks}
          onUpdateChecks={updates.answer}
        />
      ) : null}
      {parts && shown.importRequest ? (
        <parts.ImportSheet
          initialFile={shown.importRequest.file}
          locked={isLocked}
          onImported={showImportedVault}
          onClose={overlays.closeImport}
          onHeldFile={overlays.heldFile}
        />
      ) : null}
      {parts && shown.receiveOpen ? (
        <parts.ReceiveSheet locked={!noVault && isLocked} onImported={showImportedVault} onClose={overlays.closeReceive} />
      ) : null}
      {notice !== null ? (
        <ConfirmDialog
          message={notice}
          confirmLabel={DESKTOP_COPY.importSheet.close}
          onConfirm={overlays.clearNotice}
          onCancel={overlays.clearNotice}
        />
      ) : null}
      <UpdatePrompt updates={updates} />
    </View>
  );
}

const styles = StyleSheet.create({
  fill: { flex: 1 },
  centre: { alignItems: 'center', justifyContent: 'center' },
});
