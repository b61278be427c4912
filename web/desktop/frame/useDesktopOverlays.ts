import { useCallback, useEffect, useMemo, useRef } from 'react';

import { useCarriedState, useCarrier } from '../../core/handOver';
import type { PickedInfo } from '../../core/host/fileBridge';
import { DESKTOP_COPY } from '../copy';
import { openSavedWebsite } from './laterScreens';
import { lockedImport, NO_OVERLAYS, openImport, openReceive, unlocked, type OverlayState, type VaultView } from './overlays';
import { GUIDES_URL, INSTALL_GUIDE_URL, LIMITS_PAGE_URL, REMOVE_GUIDE_URL } from './siteLinks';

export interface DesktopOverlays {
  state: OverlayState;
  openImport: (file: PickedInfo | null) => void;
  openReceive: () => void;
  openSettings: () => void;
  closeSettings: () => void;
  closeImport: () => void;
  closeReceive: () => void;
  clearNotice: () => void;
  /** A dropped or passed file, or the host's text of why it was refused. */
  onDrop: (file: PickedInfo | null, message: string | null) => void;
  /** A file that came during an import which ended in the imported vault, locked. */
  heldFile: (file: PickedInfo) => void;
  /** The menu ids the desktop screen answers; the vault browser answers others. */
  menuHandlers: Record<string, () => void>;
}

export function useDesktopOverlays(vault: VaultView): DesktopOverlays {
  const [state, setState] = useCarriedState<OverlayState>(useCarrier('overlays'), 'state', NO_OVERLAYS);
  // Events arrive from subscriptions made once; they must see the vault as it is now.
  const vaultRef = useRef(vault);
  vaultRef.current = vault;

  // The unlock that a handed-over file waited for.
  useEffect(() => {
    if (!vault.isLocked) setState((s) => unlocked(s, vaultRef.current));
  }, [vault.isLocked]);

  const importFile = useCallback((file: PickedInfo | null) => setState((s) => openImport(s, file, vaultRef.current)), []);
  const receive = useCallback(() => setState((s) => openReceive(s, vaultRef.current)), []);
  const openSettings = useCallback(() => setState((s) => ({ ...s, settingsOpen: true })), []);
  const openPage = useCallback(
    (url: string) =>
      void openSavedWebsite(url).then((opened) => opened || setState((s) => ({ ...s, notice: DESKTOP_COPY.browserFailed }))),
    [],
  );

  return useMemo<DesktopOverlays>(
    () => ({
      state,
      openImport: importFile,
      openReceive: receive,
      openSettings,
      closeSettings: () => setState((s) => ({ ...s, settingsOpen: false })),
      closeImport: () => setState((s) => ({ ...s, importRequest: null })),
      closeReceive: () => setState((s) => ({ ...s, receiveOpen: false })),
      clearNotice: () => setState((s) => ({ ...s, notice: null })),
      onDrop: (file, message) => {
        if (file) importFile(file);
        else if (message) setState((s) => ({ ...s, notice: message }));
      },
      // The import that held it back locks the vault it brought, so this file must wait for an unlock.
      heldFile: (file) => setState((s) => lockedImport(s, file)),
      menuHandlers: {
        import: () => importFile(null),
        receive,
        settings: openSettings,
        guides: () => openPage(GUIDES_URL),
        'guide-install': () => openPage(INSTALL_GUIDE_URL),
        'guide-remove': () => openPage(REMOVE_GUIDE_URL),
        limits: () => openPage(LIMITS_PAGE_URL),
        // "updates" is answered by the update prompt's hook.
      },
    }),
    [state, importFile, receive, openSettings, openPage],
  );
}
