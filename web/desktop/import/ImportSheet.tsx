// The import sheet: a phone backup replaces or adds a vault while one is already here. It takes the
// file, the backup passphrase and the user's review; reading and importing belong to the core.
import { useCallback, useEffect, useId, useMemo, useRef, useState } from 'react';
import { StyleSheet, Text } from 'react-native';

import {
  closeBackup,
  copyDetails,
  openPhoneBackup,
  PICKED_BACKUP_URI,
  runDesktopImport,
  type ImportTarget,
  type OpenedBackup,
} from '../../core/backup';
import { deletePickedBackup, forgetPickedBackup, pickBackupFile, type PickedInfo } from '../../core/host/fileBridge';
import { MODAL_LAYER, ModalBackdrop, ModalCard } from '../components/ModalBackdrop';
import { useEscapeLayer } from '../components/useEscapeLayer';
import { DESKTOP_COPY } from '../copy';
import { holdDesktopAutoLock } from '../lock/autoLockHold';
import { desktopType, useDesktopPalette } from '../theme/desktop';
import type { Deletion, Phase } from './importPhase';
import { ImportSteps } from './ImportSteps';
import { importErrorText, when } from './importText';
import { reviewOf, type CopyFacts, type ReadyCheck } from './review';

export type ImportOutcome = 'saved' | 'failed' | 'cancelled';

export interface ImportSheetProps {
  initialFile: PickedInfo | null;
  /** A backup received from the phone: its passphrase, and where the one outcome goes. */
  transfer?: { key: string; onOutcome: (outcome: ImportOutcome) => void };
  locked: boolean;
  onImported: (vaultId: string) => void | Promise<void>;
  onClose: () => void;
  /** A file handed over during an import that succeeded; it waits for the imported vault's unlock. */
  onHeldFile?: (file: PickedInfo) => void;
}

const copy = DESKTOP_COPY.importSheet;
const BUSY = new Set<Phase['kind']>(['opening', 'importing']);

export function ImportSheet({ initialFile, transfer, locked, onImported, onClose, onHeldFile }: ImportSheetProps) {
  const palette = useDesktopPalette();
  const titleId = useId();
  const [file, setFile] = useState<PickedInfo | null>(initialFile);
  const [phase, setPhaseState] = useState<Phase>(() =>
    transfer ? { kind: 'opening' } : initialFile ? { kind: 'passphrase' } : { kind: 'choose' },
  );
  const [passphrase, setPassphrase] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [target, setTargetState] = useState<ImportTarget | null>(null);
  const [details, setDetails] = useState<CopyFacts | null>(null);
  const [word, setWord] = useState('');
  const [deleting, setDeleting] = useState(false);

  // Async work reads the sheet as it is now, not as it was when the work started.
  const phaseRef = useRef(phase);
  const fileRef = useRef(file);
  const openedRef = useRef<OpenedBackup | null>(null);
  const mountedRef = useRef(true);
  const detailsRequest = useRef(0);
  const finishing = useRef(false);
  const keepPicked = useRef(false);
  // A file handed over while the backup is being opened or imported, or once it has been: taken
  // when that ends, never in the middle of it. The host holds it back the same way, so reads and
  // the offer to delete keep meaning the file being imported.
  const pendingFile = useRef<PickedInfo | null>(null);
  const outcomeRef = useRef(transfer?.onOutcome ?? null);
  const latest = useRef({ onImported, onClose, onHeldFile });
  latest.current = { onImported, onClose, onHeldFile };

  const setPhase = useCallback((next: Phase) => {
    phaseRef.current = next;
    setPhaseState(next);
  }, []);

  const report = useCallback((outcome: ImportOutcome) => {
    const callback = outcomeRef.current;
    outcomeRef.current = null;
    callback?.(outcome);
  }, []);

  const release = useCallback(() => {
    closeBackup(openedRef.current);
    openedRef.current = null;
  }, []);

  const takeFile = useCallback(
    (next: PickedInfo) => {
      release();
      fileRef.current = next;
      setFile(next);
      setPassphrase('');
      setError(null);
      setPhase({ kind: 'passphrase' });
    },
    [release, setPhase],
  );

  // Takes a file held back while the sheet was busy; true when there was one.
  const takePending = useCallback(() => {
    const next = pendingFile.current;
    if (!next) return false;
    pendingFile.current = null;
    takeFile(next);
    return true;
  }, [takeFile]);

  // An opening or import that failed: a transfer reports and shows it; a file asks for its
  // passphrase again. A file dropped meanwhile takes the sheet's place, and the failure of the one
  // before it still shows, named.
  const showFailure = useCallback(
    (failure: unknown, clearPassphrase: boolean, failedName: string) => {
      if (!mountedRef.current) return;
      const text = importErrorText(failure);
      if (transfer) {
        report('failed');
        setPhase({ kind: 'info', message: text });
      } else if (takePending()) {
        setError(copy.notImported(failedName, text));
      } else {
        setError(text);
        if (clearPassphrase) setPassphrase('');
        setPhase({ kind: 'passphrase' });
      }
    },
    [transfer, report, setPhase, takePending],
  );

  const chooseTarget = useCallback((next: ImportTarget | null, askDetails: boolean) => {
    setTargetState(next);
    setWord('');
    setDetails(null);
    const request = ++detailsRequest.current;
    if (!askDetails || next?.kind !== 'replace') return;
    copyDetails(next.vault.id).then(
      (answer) => {
        if (mountedRef.current && request === detailsRequest.current) setDetails(answer);
      },
      () => {
        // Without the details a replacement cannot be reviewed, so it stays unimportable.
      },
    );
  }, []);

  const open = useCallback(
    async (secret: string, atOnce = false) => {
      // Transfer mode starts out opening, so its first opening skips the busy check.
      if (secret === '' || (!atOnce && BUSY.has(phaseRef.current.kind))) return;
      setError(null);
      setPhase({ kind: 'opening' });
      const name = fileRef.current?.name ?? '';
      let opened: OpenedBackup;
      try {
        opened = await openPhoneBackup(PICKED_BACKUP_URI, secret);
      } catch (failure) {
        showFailure(failure, false, name);
        return;
      }
      if (!mountedRef.current || pendingFile.current) {
        closeBackup(opened);
        if (mountedRef.current) takePending();
        return;
      }
      setPassphrase('');
      const { check } = opened;
      if (check.status === 'up-to-date') {
        report('saved');
        setPhase({ kind: 'info', message: copy.upToDate });
      } else if (check.status === 'older') {
        report('failed');
        setPhase({ kind: 'info', message: copy.older(when(check.desktopBackupCreatedAt)) });
      } else {
        openedRef.current = opened;
        chooseTarget(check.target, false);
        setPhase({ kind: 'review', opened });
      }
    },
    [report, setPhase, takePending, chooseTarget, showFailure],
  );

  // Transfer mode opens at once with the key that came with the backup, and again for a new key.
  const transferKey = transfer?.key;
  useEffect(() => {
    if (transferKey !== undefined) void open(transferKey, true);
    // Only a new key opens again; `open` changes with every render of the parent's callbacks.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [transferKey]);

  // A file handed over after the sheet opened.
  const firstFile = useRef(initialFile);
  useEffect(() => {
    if (!initialFile || initialFile === firstFile.current) return;
    firstFile.current = null;
    const kind = phaseRef.current.kind;
    if (BUSY.has(kind)) {
      pendingFile.current = initialFile;
    } else if (kind === 'done') {
      // The imported vault locks when the sheet closes: the new file waits for the unlock.
      pendingFile.current = initialFile;
      const current = phaseRef.current;
      if (current.kind === 'done') setPhase({ ...current, held: initialFile.name });
    } else {
      takeFile(initialFile);
    }
  }, [initialFile, takeFile, setPhase]);

  const choose = useCallback(async () => {
    if (BUSY.has(phaseRef.current.kind)) return;
    setError(null);
    let picked: PickedInfo | null;
    try {
      picked = await pickBackupFile();
    } catch (failure) {
      if (mountedRef.current) setError(importErrorText(failure));
      return;
    }
    if (picked && mountedRef.current && !BUSY.has(phaseRef.current.kind)) takeFile(picked);
  }, [takeFile]);

  const check = phase.kind === 'review' ? (phase.opened.check as ReadyCheck) : null;
  const review = useMemo(
    () =>
      phase.kind === 'review' && check
        ? reviewOf({
            check,
            backupItems: phase.opened.backupItems,
            createdAt: phase.opened.createdAt,
            vaultName: phase.opened.vaultName,
            target,
            details,
            word,
          })
        : null,
    [phase, check, target, details, word],
  );

  const startImport = useCallback(async () => {
    const current = phaseRef.current;
    const opened = openedRef.current;
    if (current.kind !== 'review' || !review?.allowed || !target || !opened) return;
    // The import releases the backup however it ends.
    openedRef.current = null;
    const folder = fileRef.current?.folder || null;
    const name = fileRef.current?.name ?? '';
    setError(null);
    setPhase({ kind: 'importing', done: 0, total: opened.backupItems });
    try {
      const result = await runDesktopImport(opened, target, (done, total) => {
        if (mountedRef.current && phaseRef.current.kind === 'importing') setPhase({ kind: 'importing', done, total });
      });
      if (!mountedRef.current) return;
      report('saved');
      // The switch to the imported vault (it locks) waits until the user closes the sheet. The offer
      // to delete stays with the imported file even when another came meanwhile.
      const deletion: Deletion = transfer ? 'kept' : 'no';
      const held = pendingFile.current?.name ?? null;
      setPhase({ kind: 'done', vaultId: result.vaultId, skipped: result.skippedItems, deletion, folder, held });
    } catch (failure) {
      showFailure(failure, true, name);
    }
  }, [review, target, transfer, report, setPhase, showFailure]);

  // Closing after an import: the host forgets the file first, as the switch to the imported vault
  // may replace the page before this sheet goes away.
  const finish = useCallback(async () => {
    const current = phaseRef.current;
    if (current.kind !== 'done' || finishing.current) return;
    finishing.current = true;
    // A file that came meanwhile stays with the host, to be opened after the unlock.
    keepPicked.current = pendingFile.current !== null;
    if (!keepPicked.current) await forgetPickedBackup().catch(() => {});
    try {
      await latest.current.onImported(current.vaultId);
    } catch {
      // The copy did change; only showing it failed.
      finishing.current = false;
      if (mountedRef.current) setPhase({ kind: 'info', message: DESKTOP_COPY.unlock.failed });
      return;
    }
    const held = pendingFile.current;
    pendingFile.current = null;
    latest.current.onClose();
    if (held) latest.current.onHeldFile?.(held);
  }, [setPhase]);

  const cancel = useCallback(() => {
    const kind = phaseRef.current.kind;
    if (BUSY.has(kind)) return;
    if (kind === 'done') {
      void finish();
      return;
    }
    report('cancelled');
    latest.current.onClose();
  }, [finish, report]);

  const deleteFile = useCallback(async () => {
    if (deleting) return;
    setDeleting(true);
    let deletion: Deletion;
    try {
      await deletePickedBackup();
      deletion = 'yes';
    } catch {
      deletion = 'failed';
    }
    setDeleting(false);
    const current = phaseRef.current;
    if (mountedRef.current && current.kind === 'done') setPhase({ ...current, deletion });
  }, [deleting, setPhase]);

  useEscapeLayer(cancel);

  // An import cut off by the idle lock would be lost; while the backup is read or imported, it waits.
  const busy = BUSY.has(phase.kind);
  useEffect(() => (busy ? holdDesktopAutoLock() : undefined), [busy]);

  useEffect(() => {
    if (locked && !BUSY.has(phase.kind) && phase.kind !== 'done') latest.current.onClose();
  }, [locked, phase.kind]);

  useEffect(() => {
    mountedRef.current = true;
    return () => {
      mountedRef.current = false;
      closeBackup(openedRef.current);
      openedRef.current = null;
      if (!keepPicked.current) forgetPickedBackup().catch(() => {});
      report('cancelled');
    };
  }, [report]);

  const title = transfer ? DESKTOP_COPY.receiveSheet.title : copy.title;
  const fileName = transfer ? DESKTOP_COPY.receiveSheet.fromPhone : (file?.name ?? '');

  return (
    <ModalBackdrop layer={MODAL_LAYER.importSheet} label="Close" onPress={cancel} testID="import-sheet-scrim">
      <ModalCard role="dialog" width={480} labelledBy={titleId} testID="import-sheet">
        <Text nativeID={titleId} role="heading" style={[desktopType.title, styles.title, { color: palette.text }]}>
          {title}
        </Text>
        {phase.kind === 'choose' || phase.kind === 'passphrase' ? (
          <Text style={[desktopType.rowSub, styles.block, { color: palette.textMuted }]}>{copy.intro}</Text>
        ) : null}
        <ImportSteps
          phase={phase}
          palette={palette}
          fileName={fileName}
          passphrase={passphrase}
          onPassphrase={setPassphrase}
          onOpen={() => void open(passphrase)}
          onChoose={() => void choose()}
          review={review}
          check={check}
          target={target}
          onTarget={(next) => chooseTarget(next, true)}
          word={word}
          onWord={setWord}
          onImport={() => void startImport()}
          onCancel={cancel}
          transfer={transfer !== undefined}
          deleting={deleting}
          onKeep={() => phase.kind === 'done' && setPhase({ ...phase, deletion: 'kept' })}
          onDelete={() => void deleteFile()}
          onFinish={() => void finish()}
          onClose={() => latest.current.onClose()}
        />
        {error ? (
          <Text role="alert" style={[desktopType.value, styles.error, { color: palette.dangerText }]}>
            {error}
          </Text>
        ) : null}
      </ModalCard>
    </ModalBackdrop>
  );
}

const styles = StyleSheet.create({
  title: { fontSize: 18, marginBottom: 10 },
  block: { marginBottom: 12 },
  error: { marginTop: 12 },
});
