// The sync bar's state: whether the open vault follows a folder, the run in progress, the last
// successful outcome, the current problem and the prompt for a master password changed on the phone.

import { useCallback, useEffect, useRef, useState } from 'react';

import { DESKTOP_COPY } from '../../desktop/copy';
import { EnvelopeError, type SyncEnvelope } from '../engine/envelope';
import { getSyncVault } from '../engine/store';
import { adoptNewPassword, linkDesktopFolder, runDesktopSync, type DesktopSyncOutcome } from '../folder';
import { agoText, agoTextChangesIn } from './agoText';
import { readLastOutcome, writeLastOutcome, type LastOutcome } from './lastOutcome';

/** A direct sync's result for the bar; a new key means a new result. */
export interface PhoneSyncResult {
  key: number | string;
  outcome: DesktopSyncOutcome;
}

const copy = DESKTOP_COPY.sync;

export interface FolderSync {
  /** Null while unknown. */
  linked: boolean | null;
  busy: boolean;
  error: string | null;
  /** The updated text of the last successful outcome, with what is still coming. */
  status: string | null;
  /** The prompt for a new master password is open. */
  prompting: boolean;
  password: string;
  setPassword: (text: string) => void;
  sync: () => void;
  link: () => void;
  adopt: () => void;
}

export function useFolderSync(vaultId: string, onChanged: (() => void) | undefined, phoneResult: PhoneSyncResult | null | undefined): FolderSync {
  const [linked, setLinked] = useState<boolean | null>(null);
  const [busy, setBusy] = useState(false);
  const [last, setLast] = useState<LastOutcome | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [envelope, setEnvelope] = useState<SyncEnvelope | null>(null);
  const [password, setPassword] = useState('');
  const [now, setNow] = useState(() => Date.now());

  // Answers that come after the bar went away or the vault changed are dropped.
  const shown = useRef<string | null>(vaultId);
  const busyRef = useRef(false);
  const changedRef = useRef(onChanged);
  changedRef.current = onChanged;
  const current = useRef({ envelope, password });
  current.current = { envelope, password };

  const handle = useCallback((id: string, outcome: DesktopSyncOutcome) => {
    if (shown.current !== id) return;
    if (outcome.ok) {
      const at = Date.now();
      const next = { at, changed: outcome.changed, waiting: outcome.waiting };
      setLast(next);
      void writeLastOutcome(id, next);
      setNow(at);
      setError(null);
      if (outcome.changed > 0) changedRef.current?.();
      return;
    }
    switch (outcome.problem) {
      case 'password_changed':
        setEnvelope(outcome.passwordChanged ?? null);
        return;
      case 'not_set_up':
        setLinked(false);
        return;
      case 'locked':
      case undefined:
        return;
      default:
        setError(copy.problems[outcome.problem]);
    }
  }, []);

  // Runs one action at a time; the bar is busy while it runs.
  const whileBusy = useCallback(async (action: () => Promise<void>) => {
    if (busyRef.current) return;
    busyRef.current = true;
    setBusy(true);
    try {
      await action();
    } finally {
      busyRef.current = false;
      setBusy(false);
    }
  }, []);

  const sync = useCallback(() => {
    const id = vaultId;
    void whileBusy(async () => handle(id, await runDesktopSync(id)));
  }, [vaultId, whileBusy, handle]);

  useEffect(() => {
    shown.current = vaultId;
    setLinked(null);
    setLast(null);
    setError(null);
    setEnvelope(null);
    setPassword('');
    let stored = true;
    void readLastOutcome(vaultId).then((outcome) => {
      // A run that ended meanwhile is newer than what was stored.
      if (shown.current === vaultId && stored) setLast((held) => held ?? outcome);
    });
    void getSyncVault(vaultId)
      .then((state) => {
        if (shown.current !== vaultId) return;
        const follows = !!state && state.enabled && state.folderToken !== null;
        setLinked(follows);
        if (follows) void whileBusy(async () => handle(vaultId, await runDesktopSync(vaultId)));
      })
      .catch(() => {
        if (shown.current === vaultId) setLinked(false);
      });
    return () => {
      stored = false;
      shown.current = null;
    };
  }, [vaultId, whileBusy, handle]);

  // The age is read again when its words change, and not in between.
  const lastAt = last?.at ?? null;
  useEffect(() => {
    if (lastAt === null) return;
    const timer = setTimeout(() => setNow(Date.now()), agoTextChangesIn(lastAt, Date.now()));
    return () => clearTimeout(timer);
  }, [lastAt, now]);

  // Each direct sync's result is taken once; one already there when the bar appeared was taken before.
  const seenPhoneKey = useRef(phoneResult?.key);
  useEffect(() => {
    if (!phoneResult || phoneResult.key === seenPhoneKey.current) return;
    seenPhoneKey.current = phoneResult.key;
    handle(vaultId, phoneResult.outcome);
  }, [phoneResult, vaultId, handle]);

  const link = useCallback(() => {
    const id = vaultId;
    void whileBusy(async () => {
      setError(null);
      try {
        const result = await linkDesktopFolder(id);
        if (shown.current !== id) return;
        if (result.status === 'not_here') setError(copy.notHere);
        else if (result.status === 'needs_update') setError(copy.problems.needs_update);
        else if (result.status === 'linked') {
          setLinked(true);
          handle(id, result.outcome);
        }
      } catch {
        if (shown.current === id) setError(copy.problems.failed);
      }
    });
  }, [vaultId, whileBusy, handle]);

  const adopt = useCallback(() => {
    const id = vaultId;
    const { envelope: newer, password: typed } = current.current;
    if (!newer || typed === '') return;
    void whileBusy(async () => {
      try {
        await adoptNewPassword(id, newer, typed);
      } catch (failure) {
        if (shown.current === id) setError(failure instanceof EnvelopeError && failure.code === 'wrong_password' ? copy.wrongPassword : copy.problems.failed);
        return;
      }
      if (shown.current !== id) return;
      setPassword('');
      setEnvelope(null);
      handle(id, await runDesktopSync(id));
    });
  }, [vaultId, whileBusy, handle]);

  const status = last ? copy.updated(agoText(last.at, now), last.changed) + (last.waiting > 0 ? copy.stillComing(last.waiting) : '') : null;
  return { linked, busy, error, status, prompting: envelope !== null, password, setPassword, sync, link, adopt };
}
