// The sheet of a direct sync with the phone: it shows the sync code, follows the session through
// connecting and syncing, and shows what came across; its result goes to the sync bar once.
import { useCallback, useEffect, useId, useRef, useState, type ReactNode } from 'react';
import { StyleSheet, Text, View } from 'react-native';

import { MODAL_LAYER, ModalBackdrop, ModalCard } from '../../desktop/components/ModalBackdrop';
import { SmallButton } from '../../desktop/components/SmallButton';
import { useEscapeLayer } from '../../desktop/components/useEscapeLayer';
import { DESKTOP_COPY } from '../../desktop/copy';
import { desktopType, useDesktopPalette, type DesktopPalette } from '../../desktop/theme/desktop';
import type { DesktopSyncOutcome } from '../folder';
import { Buttons } from '../receive/Buttons';
import { CodeWaiting } from '../receive/CodeWaiting';
import { Note } from '../receive/Note';
import { useCodeClock } from '../receive/useCodeClock';
import { asDesktopOutcome, startPhoneSync } from './desktop';
import type { DirectSyncState } from './protocol';
import type { DirectSyncSession } from './session';

/** How long a code shows before the hint about networks that block the phone joins it. */

export interface PhoneSyncSheetProps {
  vaultId: string;
  /** The vault locked: the sheet stops its session and closes. */
  locked: boolean;
  onResult: (outcome: DesktopSyncOutcome) => void;
  onClose: () => void;
  start?: (vaultId: string) => DirectSyncSession;
}

type SheetView = { kind: 'intro' } | { kind: 'session'; state: DirectSyncState };

const copy = DESKTOP_COPY.phoneSync;
const receiveCopy = DESKTOP_COPY.receiveSheet;

function isFinal(state: DirectSyncState): boolean {
  return state.phase === 'done' || state.phase === 'failed';
}

/** The text of a failed session; a reason without a text of its own reads as failed. */
export function phoneSyncFailure(reason: string): string {
  return Object.hasOwn(copy.failures, reason) ? copy.failures[reason as keyof typeof copy.failures] : copy.failures.failed;
}

export function PhoneSyncSheet({ vaultId, locked, onResult, onClose, start = startPhoneSync }: PhoneSyncSheetProps) {
  const palette = useDesktopPalette();
  const titleId = useId();
  const [view, setView] = useState<SheetView>({ kind: 'intro' });
  const session = useRef<{ session: DirectSyncSession; unsubscribe: () => void } | null>(null);
  const latest = useRef({ onResult, onClose, start, vaultId });
  latest.current = { onResult, onClose, start, vaultId };

  const stop = useCallback(() => {
    const current = session.current;
    session.current = null;
    current?.unsubscribe();
    current?.session.cancel();
  }, []);

  const begin = useCallback(() => {
    stop();
    let reported = false;
    const started = latest.current.start(latest.current.vaultId);
    const follow = (state: DirectSyncState) => {
      if (session.current?.session !== started) return;
      setView({ kind: 'session', state });
      if (state.phase === 'done' && !reported) {
        reported = true;
        latest.current.onResult(asDesktopOutcome(state.outcome));
      }
    };
    session.current = { session: started, unsubscribe: started.subscribe(follow) };
    follow(started.state);
  }, [stop]);

  const close = useCallback(() => {
    stop();
    latest.current.onClose();
  }, [stop]);

  // The sheet never leaves a session running behind it.
  useEffect(() => stop, [stop]);

  useEffect(() => {
    if (locked) close();
  }, [locked, close]);

  useEscapeLayer(close);

  // The countdown and, after a while, the hint; both start again with a new code.
  const code = view.kind === 'session' && view.state.phase === 'waiting' ? view.state.code : null;
  const { waitingSince, now } = useCodeClock(code);

  const active = view.kind === 'session' && !isFinal(view.state);
  return (
    <ModalBackdrop layer={MODAL_LAYER.sheet} label={copy.close} onPress={active ? () => {} : close} testID="phone-sync-scrim">
      <ModalCard role="dialog" width={480} labelledBy={titleId} testID="phone-sync-sheet">
        <Text nativeID={titleId} role="heading" style={[desktopType.title, styles.title, { color: palette.text }]}>
          {copy.title}
        </Text>
        <SheetBody view={view} palette={palette} now={now} waitingSince={waitingSince} onStart={begin} onCancel={close} onClose={onClose} />
      </ModalCard>
    </ModalBackdrop>
  );
}

interface BodyProps {
  view: SheetView;
  palette: DesktopPalette;
  now: number;
  waitingSince: number | null;
  onStart: () => void;
  onCancel: () => void;
  onClose: () => void;
}

function SheetBody({ view, palette, now, waitingSince, onStart, onCancel, onClose }: BodyProps) {
  const text = (content: ReactNode, extra?: object) => <Text style={[desktopType.value, styles.line, { color: palette.text }, extra]}>{content}</Text>;
  const cancel = <SmallButton key="cancel" label={copy.cancel} onPress={onCancel} />;
  const keepOpen = <Note icon="information-circle-outline" text={copy.keepOpen} />;

  if (view.kind === 'intro') {
    return (
      <View>
        {text(copy.intro)}
        <Note icon="shield-checkmark-outline" text={receiveCopy.firewall} />
        <Buttons>
          {cancel}
          <SmallButton label={copy.showCode} primary isDefault onPress={onStart} />
        </Buttons>
      </View>
    );
  }
  const { state } = view;
  switch (state.phase) {
    case 'starting':
      return <View>{text(copy.making)}</View>;
    case 'waiting':
      return (
        <CodeWaiting
          code={state.code}
          codeLabel={copy.codeLabel}
          expiresAt={state.expiresAt}
          now={now}
          waitingSince={waitingSince}
          intro={
            <>
              {text(copy.scanThis)}
              <Text style={[desktopType.rowSub, styles.line, { color: palette.textMuted }]}>{copy.how}</Text>
            </>
          }
          buttons={cancel}
        />
      );
    case 'connecting':
      return (
        <View>
          <Text aria-live="polite" style={[desktopType.value, styles.line, { color: palette.text }]}>
            {copy.connecting}
          </Text>
          {keepOpen}
          <Buttons>{cancel}</Buttons>
        </View>
      );
    case 'syncing':
      return (
        <View>
          <Text aria-live="polite" style={[desktopType.value, styles.line, { color: palette.text }]}>
            {copy.syncing(state.peerName)}
          </Text>
          {state.files > 0 ? text(copy.files(state.files), { color: palette.textMuted }) : null}
          {keepOpen}
          <Buttons>{cancel}</Buttons>
        </View>
      );
    case 'done': {
      const { outcome } = state;
      return (
        <View>
          <Text role="alert" style={[desktopType.value, styles.line, { color: palette.text }]}>
            {outcome.applied > 0 ? copy.doneChanges(outcome.applied, outcome.peerName) : copy.doneNothing(outcome.peerName)}
          </Text>
          {outcome.waiting > 0 ? text(copy.doneWaiting(outcome.waiting)) : null}
          {outcome.passwordChanged ? <Note icon="key-outline" text={copy.passwordChanged} /> : null}
          <Buttons>
            <SmallButton label={copy.done} primary isDefault onPress={onClose} />
          </Buttons>
        </View>
      );
    }
    case 'failed':
      return (
        <View>
          <Text role="alert" style={[desktopType.value, styles.line, { color: state.reason === 'cancelled' ? palette.text : palette.dangerText }]}>
            {phoneSyncFailure(state.reason)}
          </Text>
          <Buttons>
            <SmallButton label={copy.close} onPress={onClose} />
            <SmallButton label={copy.again} primary isDefault onPress={onStart} />
          </Buttons>
        </View>
      );
  }
}

const styles = StyleSheet.create({
  title: { fontSize: 18, marginBottom: 12 },
  line: { marginBottom: 8 },
});
