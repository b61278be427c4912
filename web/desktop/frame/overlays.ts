// What the desktop screen shows over its current screen (the settings, import and receive sheets and
// a notice) and the rules for opening them, apart from the components so that they can be tested.
import type { PickedInfo } from '../../core/host/fileBridge';
import { DESKTOP_COPY } from '../copy';

export interface OverlayState {
  settingsOpen: boolean;
  /** The import sheet shows while set; `file` is the file it was opened with, if any. */
  importRequest: { file: PickedInfo | null } | null;
  /** A file dropped or passed while there is no vault, for the setup screen. */
  droppedFile: PickedInfo | null;
  notice: string | null;
  receiveOpen: boolean;
  /** Counts the menu's import choices while there is no vault: the setup screen chooses a file. */
  pickRequest: number;
  /** A file handed over while the vault was locked, offered for import once it is unlocked. */
  afterUnlock: PickedInfo | null;
}

export interface VaultView {
  noVault: boolean;
  isLocked: boolean;
}

export const NO_OVERLAYS: OverlayState = {
  settingsOpen: false,
  importRequest: null,
  droppedFile: null,
  notice: null,
  receiveOpen: false,
  pickRequest: 0,
  afterUnlock: null,
};

export function openImport(state: OverlayState, file: PickedInfo | null, vault: VaultView): OverlayState {
  // Without a file, the setup screen's own way of choosing one: what its restore button does.
  if (vault.noVault) return file ? { ...state, droppedFile: file } : { ...state, pickRequest: state.pickRequest + 1 };
  if (vault.isLocked && !state.importRequest) return lockedImport(state, file);
  if (state.receiveOpen) return state;
  // An import sheet already open takes the new file.
  return { ...state, settingsOpen: false, importRequest: { file } };
}

/** While locked: a file waits for the unlock (a later one in its place); the menu's import only says why not. */
export function lockedImport(state: OverlayState, file: PickedInfo | null): OverlayState {
  if (!file) return { ...state, notice: DESKTOP_COPY.importSheet.unlockFirst };
  return { ...state, droppedFile: null, notice: DESKTOP_COPY.importSheet.unlockFirstFile(file.name), afterUnlock: file };
}

/** The vault was unlocked: a file that waited for it opens the import sheet. */
export function unlocked(state: OverlayState, vault: VaultView): OverlayState {
  const file = state.afterUnlock;
  if (!file || vault.noVault || vault.isLocked) return state;
  return openImport({ ...state, afterUnlock: null, notice: null }, file, vault);
}

export function openReceive(state: OverlayState, vault: VaultView): OverlayState {
  if (state.importRequest || state.receiveOpen) return state;
  if (!vault.noVault && vault.isLocked) return { ...state, notice: DESKTOP_COPY.receiveSheet.unlockFirst };
  return { ...state, settingsOpen: false, receiveOpen: true };
}

/** Something covers the screen, so nothing behind it may take focus or clicks. */
export function isCovered(state: OverlayState, updatePromptShown = false): boolean {
  return state.settingsOpen || state.importRequest !== null || state.receiveOpen || state.notice !== null || updatePromptShown;
}
