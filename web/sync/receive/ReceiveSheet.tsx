// The receive sheet: brings a whole vault from the phone over the local network. It drives the host's
// transfer receiver, shows the code to scan, the number to compare and the progress, and hands the
// copy that arrived to the import sheet with the transfer's key as its passphrase.
import { useCallback, useEffect, useId, useMemo, useRef, useState, type ReactNode } from 'react';
import { StyleSheet, Text, View } from 'react-native';

import { MODAL_LAYER, ModalBackdrop, ModalCard } from '../../desktop/components/ModalBackdrop';
import { SmallButton } from '../../desktop/components/SmallButton';
import { useEscapeLayer } from '../../desktop/components/useEscapeLayer';
import { DESKTOP_COPY } from '../../desktop/copy';
import { ImportSheet, type ImportOutcome } from '../../desktop/import/ImportSheet';
import { holdDesktopAutoLock } from '../../desktop/lock/autoLockHold';
import { desktopType, useDesktopPalette, type DesktopPalette } from '../../desktop/theme/desktop';
import { Buttons } from './Buttons';
import { CodeWaiting } from './CodeWaiting';
import { Note } from './Note';
import { failureText, progressPercent } from './receiveText';
import { useCodeClock } from './useCodeClock';
import {
  cancelReceiving,
  confirmNumber,
  finishReceiving,
  onReceivingState,
  openReceivedCopy,
  startReceiving,
  type TransferState,
} from './transferClient';

export interface ReceiveSheetProps {
  /** A vault exists and is locked: the sheet gives up its session and closes. */
  locked: boolean;
  onImported: (vaultId: string) => void | Promise<void>;
  onClose: () => void;
}

type SheetView =
  | { kind: 'intro' }
  | { kind: 'starting' }
  | { kind: 'error'; message: string }
  // The user stopped it at the number: no later state of the ended session may replace this.
  | { kind: 'mismatch' }
  | { kind: 'session'; state: TransferState }
  | { kind: 'import'; key: string };

const copy = DESKTOP_COPY.receiveSheet;
const FAILED_TO_OPEN: TransferState = { phase: 'failed', reason: 'failed', canResume: false };

// Whether a session is under way, so that neither an idle lock nor a click beside the sheet ends it.
function isActive(view: SheetView): boolean {
  if (view.kind === 'starting' || view.kind === 'import') return true;
  return view.kind === 'session' && view.state.phase !== 'failed' && view.state.phase !== 'done';
}

export function ReceiveSheet({ locked, onImported, onClose }: ReceiveSheetProps) {
  const palette = useDesktopPalette();
  const titleId = useId();
  const [view, setViewState] = useState<SheetView>({ kind: 'intro' });
  const viewRef = useRef<SheetView>(view);
  // From the hand-over on, the import sheet owns the receiver and finishes it.
  const handedOver = useRef(false);
  const askedForCopy = useRef(false);
  const cancelled = useRef(false);
  const mounted = useRef(true);
  const latest = useRef({ onClose });
  latest.current = { onClose };

  const setView = useCallback((next: SheetView) => {
    viewRef.current = next;
    setViewState(next);
  }, []);

  // Read through a function: what the view is now, after an await, not what it was before it.
  const currentKind = useCallback(() => viewRef.current.kind, []);

  const cancelOnce = useCallback(() => {
    if (handedOver.current || cancelled.current) return;
    cancelled.current = true;
    cancelReceiving().catch(() => {});
  }, []);

  const close = useCallback(() => {
    cancelOnce();
    latest.current.onClose();
  }, [cancelOnce]);

  const mismatch = useCallback(() => {
    cancelOnce();
    setView({ kind: 'mismatch' });
  }, [cancelOnce, setView]);

  const start = useCallback(async () => {
    if (viewRef.current.kind === 'starting' || viewRef.current.kind === 'import') return;
    askedForCopy.current = false;
    cancelled.current = false;
    setView({ kind: 'starting' });
    let state: TransferState;
    try {
      state = await startReceiving();
    } catch (failure) {
      if (mounted.current) setView({ kind: 'error', message: failure === 'no-network' ? copy.failure['no-network'] : copy.failure.failed });
      return;
    }
    // An event that came first is newer than this answer.
    if (mounted.current && currentKind() === 'starting') setView({ kind: 'session', state });
  }, [setView, currentKind]);

  // The receiver's states, as they come; nothing replaces the first view or the import sheet.
  useEffect(
    () =>
      onReceivingState((state) => {
        const kind = viewRef.current.kind;
        if (kind !== 'intro' && kind !== 'import' && kind !== 'mismatch') setView({ kind: 'session', state });
      }),
    [setView],
  );

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      // A receiver never outlives the sheet unless the import sheet took it over.
      cancelOnce();
    };
  }, [cancelOnce]);

  // The whole file is here: the host makes it the picked backup file, once.
  const received = view.kind === 'session' && view.state.phase === 'received';
  useEffect(() => {
    if (!received || askedForCopy.current) return;
    askedForCopy.current = true;
    openReceivedCopy().then(
      (received) => {
        if (!mounted.current) {
          // The sheet went away meanwhile and cancelled the receiver; the host forgets the file too.
          finishReceiving('cancelled').catch(() => {});
          return;
        }
        handedOver.current = true;
        setView({ kind: 'import', key: received.key });
      },
      () => {
        if (mounted.current) setView({ kind: 'session', state: FAILED_TO_OPEN });
      },
    );
  }, [received, setView]);

  const transfer = useMemo(
    () =>
      view.kind === 'import'
        ? {
            key: view.key,
            onOutcome: (outcome: ImportOutcome) => {
              finishReceiving(outcome).catch(() => {});
            },
          }
        : undefined,
    [view],
  );

  // The countdown and, after a while, the hint; both start again with a new code.
  const code = view.kind === 'session' && view.state.phase === 'waiting' ? view.state.code : null;
  const { waitingSince, now } = useCodeClock(code);

  const active = isActive(view);
  useEffect(() => (active ? holdDesktopAutoLock() : undefined), [active]);

  // A lock before the hand-over ends the session; after it, the import sheet decides.
  useEffect(() => {
    if (locked && !handedOver.current) close();
  }, [locked, close]);

  useEscapeLayer(close, view.kind !== 'import');

  if (view.kind === 'import') {
    return <ImportSheet initialFile={null} transfer={transfer} locked={locked} onImported={onImported} onClose={onClose} />;
  }

  const scrimCloses = !active;
  return (
    <ModalBackdrop layer={MODAL_LAYER.sheet} label={copy.close} onPress={scrimCloses ? close : () => {}} testID="receive-sheet-scrim">
      <ModalCard role="dialog" width={480} labelledBy={titleId} testID="receive-sheet">
        <Text nativeID={titleId} role="heading" style={[desktopType.title, styles.title, { color: palette.text }]}>
          {copy.title}
        </Text>
        <ViewBody
          view={view}
          palette={palette}
          now={now}
          waitingSince={waitingSince}
          onStart={() => void start()}
          onClose={close}
          onMismatch={mismatch}
          onConfirm={() => {
            confirmNumber().catch(() => {});
          }}
        />
      </ModalCard>
    </ModalBackdrop>
  );
}

interface BodyProps {
  view: Exclude<SheetView, { kind: 'import' }>;
  palette: DesktopPalette;
  now: number;
  waitingSince: number | null;
  onStart: () => void;
  onClose: () => void;
  onMismatch: () => void;
  onConfirm: () => void;
}

function ViewBody({ view, palette, now, waitingSince, onStart, onClose, onMismatch, onConfirm }: BodyProps) {
  const text = (content: ReactNode, extra?: object) => (
    <Text style={[desktopType.value, styles.line, { color: palette.text }, extra]}>{content}</Text>
  );
  const cancel = <SmallButton key="cancel" label={copy.cancel} onPress={onClose} />;
  const lone = (label: string, onPress: () => void) => <SmallButton key={label} label={label} primary isDefault onPress={onPress} />;

  if (view.kind === 'intro' || view.kind === 'starting') {
    const starting = view.kind === 'starting';
    return (
      <View>
        {text(copy.intro)}
        <Note icon="shield-checkmark-outline" text={copy.firewall} />
        <Buttons>
          {cancel}
          <SmallButton label={starting ? copy.making : copy.showCode} primary isDefault onPress={onStart} disabled={starting} />
        </Buttons>
      </View>
    );
  }
  if (view.kind === 'error' || view.kind === 'mismatch') {
    return (
      <View>
        <Text role="alert" style={[desktopType.value, styles.line, { color: palette.dangerText }]}>
          {view.kind === 'mismatch' ? copy.mismatch : view.message}
        </Text>
        <Buttons>
          <SmallButton label={copy.close} onPress={onClose} />
          {lone(copy.newCode, onStart)}
        </Buttons>
      </View>
    );
  }

  const { state } = view;
  switch (state.phase) {
    case 'waiting':
      return (
        <CodeWaiting
          code={state.code}
          codeLabel={copy.codeLabel}
          expiresAt={state.expiresAt}
          now={now}
          waitingSince={waitingSince}
          intro={text(copy.scanThis)}
          buttons={lone(copy.cancel, onClose)}
        />
      );
    case 'confirm':
      return (
        <View>
          <Text role="heading" aria-level={3} style={[desktopType.value, styles.line, { color: palette.text }]}>
            {copy.matchQuestion(state.number)}
          </Text>
          <Text
            selectable={false}
            aria-label={state.number.split('').join(' ')}
            style={[styles.number, { color: palette.text }]}
          >
            {`${state.number.slice(0, 3)} ${state.number.slice(3)}`}
          </Text>
          {text(copy.matchHint, { color: palette.textMuted })}
          {state.confirmedHere ? text(copy.waitingForPhone) : null}
          {/* Neither answer is the default: the user compares before choosing. */}
          <Buttons>
            <SmallButton label={copy.theyDontMatch} onPress={onMismatch} primary={state.confirmedHere} />
            {state.confirmedHere ? null : <SmallButton label={copy.theyMatch} primary onPress={onConfirm} />}
          </Buttons>
        </View>
      );
    case 'preparing':
      return (
        <View>
          <Progress label={copy.preparing} percent={0} palette={palette} />
          <Note icon="information-circle-outline" text={copy.keepOpen} />
          <Buttons>{lone(copy.cancel, onClose)}</Buttons>
        </View>
      );
    case 'transferring': {
      const percent = progressPercent(state);
      return (
        <View>
          {state.restarted ? text(copy.restarted) : null}
          <Progress label={state.resumed ? copy.resuming(percent) : copy.receiving(percent)} percent={percent} palette={palette} />
          <Note icon="information-circle-outline" text={copy.keepOpen} />
          <Buttons>{lone(copy.cancel, onClose)}</Buttons>
        </View>
      );
    }
    case 'received':
    case 'done':
      return (
        <View>
          <Progress label={copy.checking} percent={100} palette={palette} />
          <Note icon="information-circle-outline" text={copy.keepOpen} />
        </View>
      );
    case 'failed':
      return (
        <View>
          <Text role="alert" style={[desktopType.value, styles.line, { color: state.canResume ? palette.text : palette.dangerText }]}>
            {failureText(state)}
          </Text>
          <Buttons>
            <SmallButton label={copy.close} onPress={onClose} />
            {lone(copy.newCode, onStart)}
          </Buttons>
        </View>
      );
  }
}

function Progress({ label, percent, palette }: { label: string; percent: number; palette: DesktopPalette }) {
  return (
    <View>
      <Text style={[desktopType.value, styles.line, { color: palette.text }]}>{label}</Text>
      <View
        role="progressbar"
        aria-label={label}
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={percent}
        style={[styles.track, { backgroundColor: palette.border }]}
      >
        <View style={[styles.bar, { width: `${percent}%`, backgroundColor: palette.isDark ? palette.accent : palette.primary }]} />
      </View>
    </View>
  );
}

const styles = StyleSheet.create({
  title: { fontSize: 18, marginBottom: 12 },
  line: { marginBottom: 8 },
  number: { fontSize: 34, fontWeight: '700', letterSpacing: 4, textAlign: 'center', marginVertical: 14, userSelect: 'none' },
  track: { height: 8, borderRadius: 4, overflow: 'hidden', marginTop: 4 },
  bar: { height: 8, borderRadius: 4 },
});
