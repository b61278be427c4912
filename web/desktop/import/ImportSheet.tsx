// The import sheet: a phone backup replaces or adds a vault while one is already here. It takes the
// file, the backup passphrase and the user's review; reading and importing belong to the core.
import { useCallback, useEffect, useId, useMemo, useRef, useState } from 'react';
import { Pressable, StyleSheet, Text, TextInput, View } from 'react-native';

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
import { PickedFileRow } from '../components/PickedFileRow';
import { SmallButton } from '../components/SmallButton';
import { useEscapeLayer } from '../components/useEscapeLayer';
import { DESKTOP_COPY } from '../copy';
import { holdDesktopAutoLock } from '../lock/autoLockHold';
import { desktopType, focusRing, useDesktopPalette, webPressStyle, type DesktopPalette } from '../theme/desktop';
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

type Deletion = 'no' | 'kept' | 'yes' | 'failed';

type Phase =
  | { kind: 'choose' }
  | { kind: 'passphrase' }
  | { kind: 'opening' }
  | { kind: 'review'; opened: OpenedBackup }
  | { kind: 'importing'; done: number; total: number }
  | { kind: 'done'; vaultId: string; skipped: number; deletion: Deletion; folder: string | null; held: string | null }
  | { kind: 'info'; message: string };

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
        <PhaseContent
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

interface PhaseContentProps {
  phase: Phase;
  palette: DesktopPalette;
  fileName: string;
  passphrase: string;
  onPassphrase: (text: string) => void;
  onOpen: () => void;
  onChoose: () => void;
  review: ReturnType<typeof reviewOf> | null;
  check: ReadyCheck | null;
  target: ImportTarget | null;
  onTarget: (target: ImportTarget) => void;
  word: string;
  onWord: (text: string) => void;
  onImport: () => void;
  onCancel: () => void;
  transfer: boolean;
  deleting: boolean;
  onKeep: () => void;
  onDelete: () => void;
  onFinish: () => void;
  onClose: () => void;
}

function PhaseContent(props: PhaseContentProps) {
  const { phase, palette } = props;
  switch (phase.kind) {
    case 'choose':
      return (
        <View style={styles.block}>
          <Text style={[desktopType.rowSub, styles.hint, { color: palette.textMuted }]}>{copy.dropHint}</Text>
          <View style={styles.buttons}>
            <SmallButton label={copy.cancel} onPress={props.onCancel} />
            <SmallButton label={copy.choose} primary isDefault onPress={props.onChoose} />
          </View>
        </View>
      );
    case 'passphrase':
    case 'opening': {
      const opening = phase.kind === 'opening';
      return (
        <View>
          <PickedFileRow name={props.fileName} style={styles.fileRow} />
          <Text style={[desktopType.label, styles.fieldLabel, { color: palette.textMuted }]}>
            {DESKTOP_COPY.setup.passphraseLabel}
          </Text>
          <TextInput
            value={props.passphrase}
            onChangeText={props.onPassphrase}
            onSubmitEditing={props.onOpen}
            blurOnSubmit={false}
            secureTextEntry
            autoFocus
            autoCapitalize="none"
            autoCorrect={false}
            autoComplete="off"
            editable={!opening}
            aria-label={DESKTOP_COPY.setup.passphraseLabel}
            accessibilityHint={DESKTOP_COPY.setup.passphraseHint}
            style={fieldStyle(palette)}
          />
          <Text style={[desktopType.rowSub, styles.hint, { color: palette.textMuted }]}>
            {DESKTOP_COPY.setup.passphraseHint}
          </Text>
          <View style={styles.buttons}>
            <SmallButton label={copy.cancel} onPress={props.onCancel} disabled={opening} />
            <SmallButton label={DESKTOP_COPY.setup.chooseAnother} onPress={props.onChoose} disabled={opening} />
            <SmallButton
              label={opening ? copy.opening : copy.open}
              primary
              isDefault
              onPress={props.onOpen}
              disabled={opening || props.passphrase === ''}
            />
          </View>
        </View>
      );
    }
    case 'review':
      return <ReviewContent {...props} opened={phase.opened} />;
    case 'importing':
      return (
        <Text
          role="progressbar"
          aria-live="polite"
          aria-valuemin={0}
          aria-valuemax={phase.total}
          aria-valuenow={phase.done}
          style={[desktopType.value, styles.block, { color: palette.text }]}
        >
          {copy.importing(phase.done, phase.total)}
        </Text>
      );
    case 'done':
      return <DoneContent {...props} done={phase} />;
    case 'info':
      return (
        <View>
          <Text role="alert" style={[desktopType.value, styles.block, { color: palette.text }]}>
            {phase.message}
          </Text>
          <View style={styles.buttons}>
            <SmallButton label={copy.close} primary isDefault onPress={props.onClose} />
          </View>
        </View>
      );
  }
}

function ReviewContent(props: PhaseContentProps & { opened: OpenedBackup }) {
  const { palette, review, check, opened, target } = props;
  if (!review || !check) return null;
  return (
    <View>
      <PickedFileRow name={props.fileName} style={styles.fileRow} />
      <Text style={[desktopType.value, styles.line, { color: palette.text }]}>{copy.madeOn(when(opened.createdAt))}</Text>
      {check.target === null ? (
        <View role="radiogroup" aria-label={copy.pickTarget} style={styles.line}>
          <Text style={[desktopType.value, { color: palette.text }]}>{copy.pickTarget}</Text>
          {check.choices.map((vault) => (
            <TargetOption
              key={vault.id}
              label={copy.replaceVault(vault.name)}
              selected={target?.kind === 'replace' && target.vault.id === vault.id}
              onPress={() => props.onTarget({ kind: 'replace', vault })}
              palette={palette}
            />
          ))}
          <TargetOption
            label={copy.addNew}
            selected={target?.kind === 'add'}
            onPress={() => props.onTarget({ kind: 'add' })}
            palette={palette}
          />
        </View>
      ) : null}
      <Text style={[desktopType.value, styles.line, { color: palette.text }]}>{review.countLine}</Text>
      {review.copyDate !== null && !review.older ? (
        <Text style={[desktopType.value, styles.line, { color: palette.text }]}>{copy.copyMadeOn(when(review.copyDate))}</Text>
      ) : null}
      {review.fewer > 0 ? (
        <Text role="alert" style={[desktopType.value, styles.line, { color: palette.text }]}>
          {copy.fewer(review.fewer)}
        </Text>
      ) : null}
      {review.older && review.copyDate !== null ? (
        <Text role="alert" style={[desktopType.value, styles.line, { color: palette.dangerText }]}>
          {copy.older(when(review.copyDate))}
        </Text>
      ) : null}
      {review.shrink && review.desktopItems !== null ? (
        <View style={[styles.shrink, { borderLeftColor: palette.dangerText }]}>
          <Text role="alert" style={[desktopType.value, { color: palette.text }]}>
            {copy.shrink(opened.backupItems, review.desktopItems)}
          </Text>
          <Text style={[desktopType.label, styles.fieldLabel, styles.shrinkLabel, { color: palette.textMuted }]}>
            {copy.shrinkType}
          </Text>
          <TextInput
            value={props.word}
            onChangeText={props.onWord}
            onSubmitEditing={props.onImport}
            autoCapitalize="characters"
            autoCorrect={false}
            autoComplete="off"
            aria-label={copy.shrinkType}
            style={fieldStyle(palette)}
          />
        </View>
      ) : null}
      <View style={styles.buttons}>
        <SmallButton label={copy.cancel} onPress={props.onCancel} />
        <SmallButton label={copy.importButton} primary isDefault onPress={props.onImport} disabled={!review.allowed} />
      </View>
    </View>
  );
}

function DoneContent(props: PhaseContentProps & { done: Extract<Phase, { kind: 'done' }> }) {
  const { palette, done } = props;
  const headline = props.transfer ? DESKTOP_COPY.receiveSheet.done : copy.done;
  return (
    <View>
      <Text role="alert" style={[desktopType.value, styles.block, { color: palette.text }]}>
        {done.skipped > 0 ? `${headline} ${copy.skipped(done.skipped)}` : headline}
      </Text>
      <Text style={[desktopType.value, styles.block, { color: palette.textMuted }]}>{copy.unlockToSee}</Text>
      {done.held !== null ? (
        <Text style={[desktopType.value, styles.block, { color: palette.text }]}>{copy.heldFile(done.held)}</Text>
      ) : null}
      {done.deletion === 'no' ? (
        <>
          <Text style={[desktopType.value, styles.block, { color: palette.text }]}>{copy.deleteOffer(done.folder)}</Text>
          <View style={styles.buttons}>
            <SmallButton label={copy.keepFile} onPress={props.onKeep} disabled={props.deleting} />
            <SmallButton label={copy.deleteFile} primary onPress={props.onDelete} disabled={props.deleting} />
          </View>
        </>
      ) : null}
      {done.deletion === 'yes' ? (
        <Text role="alert" style={[desktopType.value, styles.block, { color: palette.text }]}>
          {copy.deleted}
        </Text>
      ) : null}
      {done.deletion === 'failed' ? (
        <Text role="alert" style={[desktopType.value, styles.block, { color: palette.dangerText }]}>
          {copy.deleteFailed}
        </Text>
      ) : null}
      {done.deletion !== 'no' ? (
        <View style={styles.buttons}>
          <SmallButton label={copy.close} primary isDefault onPress={props.onFinish} />
        </View>
      ) : null}
    </View>
  );
}

function TargetOption({
  label,
  selected,
  onPress,
  palette,
}: {
  label: string;
  selected: boolean;
  onPress: () => void;
  palette: DesktopPalette;
}) {
  return (
    <Pressable
      role="radio"
      aria-checked={selected}
      aria-label={label}
      onPress={onPress}
      style={webPressStyle(({ hovered, focused }) => [
        styles.option,
        {
          borderColor: selected ? palette.accent : palette.border,
          backgroundColor: selected ? palette.rowSelectedBg : hovered ? palette.rowHoverBg : 'transparent',
        },
        focused && focusRing(palette.focusRing, 1),
      ])}
    >
      <Text style={[desktopType.row, { color: palette.text }]}>{label}</Text>
    </Pressable>
  );
}

function fieldStyle(palette: DesktopPalette) {
  return [styles.field, { borderColor: palette.border, color: palette.text, backgroundColor: palette.background }];
}

const styles = StyleSheet.create({
  title: { fontSize: 18, marginBottom: 10 },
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
  error: { marginTop: 12 },
});
