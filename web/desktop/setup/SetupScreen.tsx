// What a computer without a vault shows: what the desktop copy is, and the ways to bring a vault
// here. Once one of them has put a vault into the desktop copy, its id goes to onRestored.
import Ionicons from '@expo/vector-icons/Ionicons';
import { useCallback, useEffect, useRef, useState } from 'react';
import { StyleSheet, Text, View } from 'react-native';

import { pickBackupFile, PICKED_BACKUP_URI, type PickedInfo } from '../../core/host/fileBridge';
import type { OpenFromFolderResult } from '../../sync/folder';
import { BrandMark } from '../components/BrandMark';
import { Button } from '../components/Button';
import { Input } from '../components/Input';
import { PickedFileRow } from '../components/PickedFileRow';
import { DESKTOP_COPY } from '../copy';
import { importPhoneBackup } from '../frame/laterScreens';
import { useTakesInput } from '../frame/takesInput';
import { desktopType, useDesktopPalette } from '../theme/desktop';
import { CenteredCard } from './CenteredCard';
import { loadErrorText, setupErrorText } from './setupErrorText';

/** Shows the folder dialog and opens a vault found there with the master password. */
export type FolderOpener = (masterPassword: string) => Promise<OpenFromFolderResult>;

export interface SetupScreenProps {
  onRestored: (vaultId: string) => void | Promise<void>;
  /** A vault opened from the sync folder, with the data key its master password just opened there. */
  onOpened?: (vaultId: string, dataKey: Uint8Array) => Promise<void>;
  droppedFile?: PickedInfo | null;
  onReceive?: () => void;
  /** Counts the File menu's import choices: each new count chooses a file as the restore button does. */
  pickRequest?: number;
  /** Opening from the sync folder; its entry shows only where an opener is given. */
  openFromFolder?: FolderOpener;
  /** Why the copy on this computer could not be read, when it could not; shown with `onRetryLoad`. */
  loadError?: unknown;
  onRetryLoad?: () => void;
  /** A file handed over during a restore that succeeded, which this screen no longer shows. */
  onHeldFile?: (file: PickedInfo) => void;
}

const copy = DESKTOP_COPY.setup;
const sync = DESKTOP_COPY.sync;

function folderErrorText(failure: unknown): string {
  const code =
    failure instanceof Error && failure.name === 'OpenFromFolderError' ? (failure as Error & { code?: unknown }).code : null;
  if (code === 'wrong_password') return sync.wrongPassword;
  if (code === 'needs_update') return sync.problems.needs_update;
  if (code === 'tampered') return sync.problems.tampered;
  return copy.failed;
}

export function SetupScreen({
  onRestored,
  onOpened,
  droppedFile = null,
  onReceive,
  pickRequest = 0,
  openFromFolder,
  loadError = null,
  onRetryLoad,
  onHeldFile,
}: SetupScreenProps) {
  const palette = useDesktopPalette();
  const [file, setFile] = useState<PickedInfo | null>(droppedFile);
  const [passphrase, setPassphrase] = useState('');
  const [busy, setBusy] = useState(false);
  const [progress, setProgress] = useState<{ done: number; total: number } | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [folderMode, setFolderMode] = useState(false);
  const [password, setPassword] = useState('');
  const busyRef = useRef(false);
  const mountedRef = useRef(true);
  useTakesInput(true);
  // A file handed over during a restore waits for its end, so that the error shown is that of the
  // file that was being restored.
  const pendingFile = useRef<PickedInfo | null>(null);

  useEffect(() => {
    mountedRef.current = true;
    return () => {
      mountedRef.current = false;
    };
  }, []);

  const takeFile = useCallback((next: PickedInfo) => {
    setFile(next);
    setPassphrase('');
    setError(null);
  }, []);

  const firstDrop = useRef(droppedFile);
  useEffect(() => {
    if (!droppedFile || droppedFile === firstDrop.current) return;
    firstDrop.current = null;
    if (busyRef.current) pendingFile.current = droppedFile;
    else takeFile(droppedFile);
  }, [droppedFile, takeFile]);

  const startBusy = () => {
    busyRef.current = true;
    setBusy(true);
    setError(null);
  };

  // A file handed over meanwhile takes the screen; the failure of the file before it still shows.
  const endBusy = (failed: { name: string; text: string } | null = null) => {
    busyRef.current = false;
    if (!mountedRef.current) return;
    setBusy(false);
    setProgress(null);
    const next = pendingFile.current;
    pendingFile.current = null;
    if (!next) return;
    takeFile(next);
    if (failed) setError(DESKTOP_COPY.importSheet.notImported(failed.name, failed.text));
  };

  const choose = useCallback(async () => {
    if (busyRef.current) return;
    setError(null);
    try {
      const picked = await pickBackupFile();
      if (picked && mountedRef.current && !busyRef.current) {
        setFile(picked);
        setPassphrase('');
      }
    } catch (failure) {
      if (mountedRef.current) setError(setupErrorText(failure));
    }
  }, []);

  const lastPickRequest = useRef(pickRequest);
  useEffect(() => {
    if (pickRequest === lastPickRequest.current) return;
    lastPickRequest.current = pickRequest;
    void choose();
  }, [pickRequest, choose]);

  const restore = async () => {
    if (!file || passphrase === '' || busyRef.current) return;
    const restoring = file;
    startBusy();
    let vaultId: string;
    try {
      ({ vaultId } = await importPhoneBackup(PICKED_BACKUP_URI, passphrase, (done, total) => {
        if (mountedRef.current) setProgress({ done, total });
      }));
    } catch (failure) {
      const text = setupErrorText(failure);
      if (mountedRef.current) setError(text);
      endBusy({ name: restoring.name, text });
      return;
    }
    if (mountedRef.current) setPassphrase('');
    // The restored vault replaces this screen; a file that came meanwhile goes to the caller.
    const held = pendingFile.current;
    pendingFile.current = null;
    try {
      await onRestored(vaultId);
    } catch {
      // The vault is on this computer by now; only showing it failed.
      if (mountedRef.current) setError(DESKTOP_COPY.unlock.failed);
    }
    if (held) onHeldFile?.(held);
    endBusy();
  };

  const openFolder = async () => {
    if (!openFromFolder || password === '' || busyRef.current) return;
    startBusy();
    let result: OpenFromFolderResult;
    try {
      result = await openFromFolder(password);
    } catch (failure) {
      if (mountedRef.current) setError(folderErrorText(failure));
      endBusy();
      return;
    }
    if (result.status === 'empty') {
      if (mountedRef.current) setError(sync.emptyFolder);
    } else if (result.status === 'opened') {
      if (mountedRef.current) setPassword('');
      try {
        // The password was proven a moment ago: the vault opens unlocked rather than asking again.
        if (onOpened) await onOpened(result.vaultId, result.dataKey);
        else {
          result.dataKey.fill(0);
          await onRestored(result.vaultId);
        }
      } catch {
        if (mountedRef.current) setError(DESKTOP_COPY.unlock.failed);
      }
    }
    endBusy();
  };

  const restoreTitle = progress
    ? DESKTOP_COPY.importSheet.importing(progress.done, progress.total)
    : busy
      ? copy.restoring
      : copy.restoreButton;

  return (
    <CenteredCard>
      <BrandMark size={44} />
      <Text role="heading" style={[desktopType.title, styles.title, { color: palette.text }]}>
        {copy.title}
      </Text>
      <View
        style={[
          styles.trust,
          {
            borderLeftColor: palette.accent,
            backgroundColor: palette.isDark ? 'rgba(212,163,90,0.10)' : 'rgba(212,163,90,0.12)',
          },
        ]}
      >
        <Ionicons
          name="shield-checkmark-outline"
          size={18}
          color={palette.isDark ? palette.accent : palette.primary}
          style={styles.trustIcon}
        />
        <Text style={[desktopType.value, styles.trustText, { color: palette.text }]}>{copy.trust}</Text>
      </View>
      <Text style={[desktopType.value, styles.paragraph, { color: palette.textMuted }]}>{copy.howItWorks}</Text>
      {loadError !== null && loadError !== undefined ? (
        <View style={styles.loadProblem}>
          <Text role="alert" style={[desktopType.value, { color: palette.danger }]}>
            {loadErrorText(loadError)}
          </Text>
          {onRetryLoad ? (
            <Button title={copy.retry} variant="outline" size="sm" onPress={onRetryLoad} disabled={busy} style={styles.retry} />
          ) : null}
        </View>
      ) : null}

      {file ? (
        <View>
          <PickedFileRow name={file.name} style={styles.fileRow} />
          <Input
            label={copy.passphraseLabel}
            value={passphrase}
            onChangeText={setPassphrase}
            onSubmitEditing={() => void restore()}
            blurOnSubmit={false}
            secureTextEntry
            autoFocus
            autoCapitalize="none"
            autoCorrect={false}
            accessibilityHint={copy.passphraseHint}
          />
          <Text style={[desktopType.rowSub, styles.hint, { color: palette.textMuted }]}>{copy.passphraseHint}</Text>
          <Button
            title={restoreTitle}
            keepsFieldFocus
            onPress={() => void restore()}
            loading={busy}
            disabled={busy || passphrase === ''}
            style={styles.gap}
          />
          <Button title={copy.chooseAnother} variant="outline" onPress={() => void choose()} disabled={busy} />
        </View>
      ) : (
        <View>
          <Button title={copy.restoreButton} icon="phone-portrait-outline" onPress={() => void choose()} disabled={busy} />
          <Text style={[desktopType.rowSub, styles.hint, { color: palette.textMuted }]}>{copy.pickHint}</Text>
          {onReceive ? (
            <>
              <Button
                title={copy.receiveButton}
                icon="qr-code-outline"
                variant="outline"
                onPress={onReceive}
                style={styles.sectionGap}
              />
              <Text style={[desktopType.rowSub, styles.hint, { color: palette.textMuted }]}>{copy.receiveHint}</Text>
            </>
          ) : null}
          {openFromFolder ? (
            <View style={styles.sectionGap}>
              {folderMode ? (
                <>
                  <Input
                    label={sync.masterPasswordLabel}
                    value={password}
                    onChangeText={setPassword}
                    onSubmitEditing={() => void openFolder()}
                    blurOnSubmit={false}
                    secureTextEntry
                    autoFocus
                    autoCapitalize="none"
                    autoCorrect={false}
                  />
                  <Button
                    title={sync.chooseFolder}
                    icon="folder-open-outline"
                    keepsFieldFocus
                    onPress={() => void openFolder()}
                    loading={busy}
                    disabled={busy || password === ''}
                  />
                </>
              ) : (
                <Button
                  title={sync.openFromFolder}
                  icon="folder-open-outline"
                  variant="outline"
                  onPress={() => setFolderMode(true)}
                />
              )}
              <Text style={[desktopType.rowSub, styles.hint, { color: palette.textMuted }]}>{sync.openFromFolderHint}</Text>
            </View>
          ) : null}
        </View>
      )}

      {error ? (
        <Text role="alert" style={[desktopType.value, styles.error, { color: palette.dangerText }]}>
          {error}
        </Text>
      ) : null}
    </CenteredCard>
  );
}

const styles = StyleSheet.create({
  title: { marginTop: 16, marginBottom: 12 },
  trust: { flexDirection: 'row', alignItems: 'flex-start', borderLeftWidth: 3, borderRadius: 8, padding: 12, marginBottom: 12 },
  trustIcon: { marginRight: 10, marginTop: 1 },
  trustText: { flex: 1 },
  paragraph: { marginBottom: 20 },
  loadProblem: { marginBottom: 20 },
  retry: { marginTop: 10, alignSelf: 'flex-start' },
  fileRow: { marginBottom: 16 },
  hint: { marginTop: 6, marginBottom: 4 },
  gap: { marginTop: 12, marginBottom: 8 },
  sectionGap: { marginTop: 16 },
  error: { marginTop: 16 },
});
