import { useCallback, useEffect, useRef, useState } from 'react';
import { Pressable, StyleSheet, Text, View } from 'react-native';

import { InvalidPasswordError } from '../../core/crypto/errors';
import { useVault } from '../../core/vault';
import { BrandMark } from '../components/BrandMark';
import { Button } from '../components/Button';
import { Input } from '../components/Input';
import { DESKTOP_COPY } from '../copy';
import { prepareVaultBrowser } from '../frame/laterScreens';
import { useTakesInput } from '../frame/takesInput';
import { getLockCause, setLockCause, subscribeLockCause, type LockCause } from '../lock/lockCause';
import { CenteredCard } from '../setup/CenteredCard';
import { desktopType, useDesktopPalette } from '../theme/desktop';
import {
  boundedLockout,
  getLockoutDuration,
  loadLockout,
  remainingSeconds,
  saveLockout,
  type LockoutState,
} from './lockout';

const TICK_MS = 500;
const WARNING_ATTEMPTS = 3;

const copy = DESKTOP_COPY.unlock;

function useLockCause(): LockCause | null {
  const [cause, setCause] = useState(getLockCause);
  useEffect(() => {
    // The cause may have changed between the first render and this subscription.
    setCause(getLockCause());
    return subscribeLockCause(setCause);
  }, []);
  return cause;
}

export function UnlockScreen() {
  const palette = useDesktopPalette();
  const { vault, vaults, switchVault, unlockWithPassword } = useVault();
  const cause = useLockCause();
  const [password, setPassword] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [lockout, setLockout] = useState<LockoutState>({ attempts: 0, until: null });
  // Until the stored count is known a wrong password could overwrite it with a count from 0.
  const [loaded, setLoaded] = useState(false);
  const [clock, setClock] = useState(() => Date.now());
  const busyRef = useRef(false);
  const lockoutRef = useRef(lockout);
  lockoutRef.current = lockout;
  // Keys typed before now wait in the program: Enter among them acts on them all, counted against
  // the stored tries.
  useTakesInput(loaded);

  useEffect(() => {
    let active = true;
    loadLockout()
      .then((stored) => {
        if (active) setLockout(boundedLockout(stored, Date.now()));
      })
      .catch(() => {
        // Unreadable storage: no failures and no wait, as at the start.
      })
      .finally(() => {
        if (active) setLoaded(true);
      });
    return () => {
      active = false;
    };
  }, []);

  const waiting = lockout.until !== null && clock < lockout.until;

  useEffect(() => {
    if (!waiting) return;
    const timer = setInterval(() => setClock(Date.now()), TICK_MS);
    return () => clearInterval(timer);
  }, [waiting]);

  const submit = useCallback(async () => {
    if (password === '' || busyRef.current || !loaded || waiting) return;
    busyRef.current = true;
    setBusy(true);
    setError(null);
    prepareVaultBrowser();
    try {
      await unlockWithPassword(password);
      setPassword('');
      setLockCause(null);
      setLockout({ attempts: 0, until: null });
      saveLockout(null).catch(() => {});
    } catch (failure) {
      if (failure instanceof InvalidPasswordError) {
        const attempts = lockoutRef.current.attempts + 1;
        const wait = getLockoutDuration(attempts);
        const now = Date.now();
        const next = { attempts, until: wait > 0 ? now + wait * 1000 : null };
        setLockout(next);
        setClock(now);
        try {
          await saveLockout(next);
        } catch {
          // The count and the wait still hold on this screen; only a restart would forget them.
        }
        setPassword('');
        setError(wait > 0 ? null : copy.wrong(WARNING_ATTEMPTS - attempts));
      } else {
        setError(copy.failed);
      }
    } finally {
      busyRef.current = false;
      setBusy(false);
    }
  }, [password, loaded, waiting, unlockWithPassword]);

  const message = waiting ? copy.lockedOut(remainingSeconds(lockout, clock)) : error;

  return (
    <CenteredCard>
      <BrandMark size={44} />
      <Text role="heading" style={[desktopType.title, styles.title, { color: palette.text }]}>
        {vault?.name ?? copy.title}
      </Text>
      {cause ? (
        <Text role="alert" style={[desktopType.value, styles.cause, { color: palette.textMuted }]}>
          {copy.lockedBecause[cause]}
        </Text>
      ) : null}
      {vaults.length > 1 ? (
        <View role="radiogroup" aria-label="Vault" style={styles.choice}>
          {vaults.map((option) => {
            const selected = option.id === vault?.id;
            return (
              <Pressable
                key={option.id}
                role="radio"
                aria-checked={selected}
                onPress={() => switchVault(option.id)}
                style={[
                  styles.option,
                  {
                    borderColor: selected ? palette.accent : palette.border,
                    backgroundColor: selected ? palette.rowSelectedBg : 'transparent',
                  },
                ]}
              >
                <Text style={[desktopType.row, { color: palette.text }]}>{option.name}</Text>
              </Pressable>
            );
          })}
        </View>
      ) : null}
      <Input
        label={copy.passwordLabel}
        value={password}
        onChangeText={setPassword}
        onSubmitEditing={() => void submit()}
        // After a wrong password the field keeps focus for the next try.
        blurOnSubmit={false}
        secureTextEntry
        autoFocus
        autoCapitalize="none"
        autoCorrect={false}
        editable={!waiting}
      />
      <Button
        title={copy.button}
        icon="lock-open-outline"
        keepsFieldFocus
        onPress={() => void submit()}
        loading={busy}
        disabled={busy || password === '' || waiting || !loaded}
      />
      {message ? (
        <Text role="alert" style={[desktopType.value, styles.message, { color: palette.dangerText }]}>
          {message}
        </Text>
      ) : null}
      <Text style={[desktopType.rowSub, styles.forgot, { color: palette.textMuted }]}>{copy.forgot}</Text>
    </CenteredCard>
  );
}

const styles = StyleSheet.create({
  title: { marginTop: 16, marginBottom: 12 },
  cause: { marginBottom: 16 },
  choice: { flexDirection: 'row', flexWrap: 'wrap', gap: 8, marginBottom: 16 },
  option: { borderRadius: 8, borderWidth: 1, paddingHorizontal: 12, paddingVertical: 8 },
  message: { marginTop: 12 },
  forgot: { marginTop: 16 },
});
