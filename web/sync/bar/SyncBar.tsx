// The bar at the top of the vault browser: whether this copy follows the phone's sync folder, when it
// was last brought up to date and what is still on its way, with Sync, linking a folder and the
// prompt for a master password changed on the phone. A copy that follows no folder shows how old it is.
import Ionicons from '@expo/vector-icons/Ionicons';
import { ActivityIndicator, Pressable, StyleSheet, Text, View } from 'react-native';

import { Input } from '../../desktop/components/Input';
import type { IconName } from '../../desktop/components/icons';
import { SmallButton } from '../../desktop/components/SmallButton';
import { DESKTOP_COPY } from '../../desktop/copy';
import { OWN_KEYS_PROPS } from '../../desktop/shortcuts/useDesktopShortcuts';
import { desktopType, focusRing, useDesktopPalette, webPressStyle, type DesktopPalette } from '../../desktop/theme/desktop';
import { StaleBanner } from './StaleBanner';
import { useFolderSync, type PhoneSyncResult } from './useFolderSync';

export interface SyncBarProps {
  vaultId: string;
  /** After a sync that changed items, so that the browser reloads them. */
  onChanged?: () => void;
  /** Opens the direct sync with the phone; without it the phone link is not shown. */
  onPhoneSync?: () => void;
  phoneResult?: PhoneSyncResult | null;
}

const copy = DESKTOP_COPY.sync;
const CHOOSE_AGAIN_AFTER = new Set<string>([copy.problems.folder_missing, copy.problems.no_access]);
const AMBER = (palette: DesktopPalette) => (palette.isDark ? 'rgba(212,163,90,0.10)' : 'rgba(212,163,90,0.12)');

// A hint a screen reader reads after the link's name; it has no place on screen.
function Hint({ id, text }: { id: string; text: string }) {
  return (
    <Text nativeID={id} style={styles.hidden}>
      {text}
    </Text>
  );
}

function BarLink({ icon, label, hint, hintId, disabled, onPress }: { icon: IconName; label: string; hint: string; hintId: string; disabled: boolean; onPress: () => void }) {
  const palette = useDesktopPalette();
  const colour = palette.isDark ? palette.accent : palette.primary;
  return (
    <>
      <Pressable
        role="button"
        aria-label={label}
        aria-describedby={hintId}
        aria-disabled={disabled}
        disabled={disabled}
        onPress={onPress}
        style={webPressStyle(({ hovered, focused }) => [
          styles.link,
          hovered && !disabled && { backgroundColor: AMBER(palette) },
          disabled && styles.inactive,
          focused && focusRing(palette.focusRing, 1),
        ])}
      >
        <Ionicons name={icon} size={15} color={colour} style={styles.linkIcon} />
        <Text style={[desktopType.row, { color: colour }]}>{label}</Text>
      </Pressable>
      <Hint id={hintId} text={hint} />
    </>
  );
}

function PasswordPrompt({ password, setPassword, busy, onSubmit }: { password: string; setPassword: (text: string) => void; busy: boolean; onSubmit: () => void }) {
  const palette = useDesktopPalette();
  return (
    <View {...OWN_KEYS_PROPS} style={[styles.prompt, { borderBottomColor: palette.border, backgroundColor: palette.surface }]}>
      <Text style={[desktopType.value, styles.promptText, { color: palette.text }]}>{copy.passwordChanged}</Text>
      <View style={styles.promptRow}>
        <View style={styles.promptField}>
          <Input
            label={copy.newPasswordLabel}
            value={password}
            onChangeText={setPassword}
            onSubmitEditing={onSubmit}
            blurOnSubmit={false}
            secureTextEntry
            autoFocus
            autoCapitalize="none"
            autoCorrect={false}
          />
        </View>
        <SmallButton label={copy.usePassword} primary onPress={onSubmit} disabled={busy || password === ''} />
      </View>
    </View>
  );
}

export function SyncBar({ vaultId, onChanged, onPhoneSync, phoneResult }: SyncBarProps) {
  const palette = useDesktopPalette();
  const state = useFolderSync(vaultId, onChanged, phoneResult);
  const { linked, busy, error, status, prompting } = state;
  if (linked === null) return null;

  const prompt = prompting ? <PasswordPrompt password={state.password} setPassword={state.setPassword} busy={busy} onSubmit={state.adopt} /> : null;
  const phoneLink = onPhoneSync ? (
    <BarLink
      icon="phone-portrait-outline"
      label={DESKTOP_COPY.phoneSync.open}
      hint={DESKTOP_COPY.phoneSync.openHint}
      hintId="sync-bar-phone-hint"
      disabled={busy}
      onPress={onPhoneSync}
    />
  ) : null;

  if (!linked) {
    return (
      <View testID="sync-bar">
        <StaleBanner vaultId={vaultId} />
        <View style={[styles.bar, styles.unlinked, { borderBottomColor: palette.border, backgroundColor: palette.surface }]}>
          <BarLink icon="sync-outline" label={busy ? copy.syncing : copy.setUp} hint={copy.setUpHint} hintId="sync-bar-setup-hint" disabled={busy} onPress={state.link} />
          {phoneLink}
          {error ? (
            <Text role="alert" style={[desktopType.rowSub, styles.line, { color: palette.dangerText }]}>
              {error}
            </Text>
          ) : status ? (
            <Text aria-live="polite" style={[desktopType.rowSub, styles.line, { color: palette.textMuted }]}>
              {status}
            </Text>
          ) : null}
        </View>
        {prompt}
      </View>
    );
  }

  const main = busy ? copy.syncing : (error ?? status ?? copy.notYet);
  return (
    <View testID="sync-bar">
      <View style={[styles.bar, { borderBottomColor: palette.border, backgroundColor: error ? AMBER(palette) : palette.surface }]}>
        {error ? (
          <Ionicons name="alert-circle-outline" size={18} color={palette.accent} style={styles.barIcon} />
        ) : (
          <Ionicons name="sync-outline" size={18} color={palette.isDark ? palette.accent : palette.primary} style={styles.barIcon} />
        )}
        <View style={styles.texts}>
          <Text
            {...(error && !busy ? { role: 'alert' as const } : { 'aria-live': 'polite' as const })}
            style={[desktopType.row, { color: palette.text }]}
          >
            {main}
          </Text>
          <Text style={[desktopType.rowSub, { color: palette.textMuted }]}>{copy.readOnly}</Text>
        </View>
        {error && CHOOSE_AGAIN_AFTER.has(error) ? <SmallButton label={copy.chooseAgain} onPress={state.link} disabled={busy} /> : null}
        {phoneLink}
        <View style={styles.syncButton}>
          {busy ? <ActivityIndicator size="small" color={palette.accent} style={styles.progress} aria-label={copy.syncing} /> : null}
          <SmallButton label={copy.button} icon="sync-outline" onPress={state.sync} disabled={busy || prompting} />
        </View>
      </View>
      {prompt}
    </View>
  );
}

const styles = StyleSheet.create({
  bar: {
    flexDirection: 'row',
    alignItems: 'center',
    gap: 12,
    paddingHorizontal: 16,
    paddingVertical: 10,
    borderBottomWidth: StyleSheet.hairlineWidth,
  },
  unlinked: { paddingVertical: 6 },
  barIcon: { marginRight: -2 },
  texts: { flex: 1, minWidth: 0 },
  line: { flex: 1 },
  link: { flexDirection: 'row', alignItems: 'center', paddingHorizontal: 8, paddingVertical: 5, borderRadius: 6 },
  linkIcon: { marginRight: 6 },
  inactive: { opacity: 0.5 },
  syncButton: { flexDirection: 'row', alignItems: 'center' },
  progress: { marginRight: 8 },
  prompt: { paddingHorizontal: 16, paddingTop: 10, paddingBottom: 4, borderBottomWidth: StyleSheet.hairlineWidth },
  promptText: { marginBottom: 8 },
  promptRow: { flexDirection: 'row', alignItems: 'center', gap: 12 },
  promptField: { flex: 1, maxWidth: 360 },
  hidden: { position: 'absolute', width: 1, height: 1, overflow: 'hidden', opacity: 0 },
});
