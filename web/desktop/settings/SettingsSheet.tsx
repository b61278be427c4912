// The settings sheet: appearance, the auto-lock time, update checks, what the desktop copy holds and
// the program's version. The preferences are stored by their own modules; the sheet only shows and
// sets them.
import { useCallback, useEffect, useRef, useState } from 'react';
import { Pressable, StyleSheet, Text, View } from 'react-native';

import { getVersion } from '../../core/host/ipc';
import type { Vault } from '../../core/repositories/types';
import { useVault } from '../../core/vault';
import { MODAL_LAYER, ModalBackdrop, ModalCard } from '../components/ModalBackdrop';
import { SmallButton } from '../components/SmallButton';
import { useEscapeLayer } from '../components/useEscapeLayer';
import { DESKTOP_COPY } from '../copy';
import { LIMITS } from '../limits';
import { AUTO_LOCK_OPTIONS, getAutoLockTimeout, setAutoLockTimeout } from '../lock/autoLockSetting';
import { desktopType, focusRing, useDesktopPalette, webPressStyle, type DesktopPalette } from '../theme/desktop';
import { useTheme, type ColorSchemePreference } from '../theme/ThemeProvider';
import type { UpdateChecks } from '../updates/updates';
import { saveAppearance } from './appearance';

export interface SettingsSheetProps {
  onClose: () => void;
  /** Another sheet lies over this one, so Escape is that sheet's. */
  covered?: boolean;
  /** The stored update-checks choice; null (never asked) shows "Don't check". */
  updateChecks?: UpdateChecks | null;
  onUpdateChecks?: (choice: UpdateChecks) => void;
}

const copy = DESKTOP_COPY.settingsSheet;
const updateCopy = DESKTOP_COPY.updates;

const UPDATE_CHOICES: readonly { label: string; value: UpdateChecks }[] = [
  { label: updateCopy.settingOn, value: 'on' },
  { label: updateCopy.settingOff, value: 'off' },
];

const APPEARANCES: readonly { label: string; value: ColorSchemePreference }[] = [
  { label: copy.matchSystem, value: 'system' },
  { label: copy.light, value: 'light' },
  { label: copy.dark, value: 'dark' },
];

const RESTORED_FORMAT: Intl.DateTimeFormatOptions = { day: 'numeric', month: 'short', year: 'numeric' };

/** The vault's line under "About this copy"; a date that cannot be read is shown as stored. */
export function restoredLine(vault: Pick<Vault, 'name' | 'createdAt'>): string {
  const time = Date.parse(vault.createdAt);
  const date = Number.isNaN(time) ? vault.createdAt : new Intl.DateTimeFormat(undefined, RESTORED_FORMAT).format(new Date(time));
  return copy.restoredOn(vault.name, date);
}

const ignoreUpdateChecks = () => {};

export function SettingsSheet({ onClose, covered = false, updateChecks = null, onUpdateChecks = ignoreUpdateChecks }: SettingsSheetProps) {
  const palette = useDesktopPalette();
  const { colorSchemePreference, setColorSchemePreference } = useTheme();
  const { vaults } = useVault();
  // Null until read: no auto-lock choice is selected and no version line is shown meanwhile.
  const [autoLock, setAutoLock] = useState<number | null>(null);
  const [version, setVersion] = useState<string | null>(null);
  const mounted = useRef(true);
  const lockChoice = useRef(0);

  useEffect(() => {
    mounted.current = true;
    getAutoLockTimeout().then(
      (ms) => {
        // A choice made while the time was being read wins.
        if (mounted.current && lockChoice.current === 0) setAutoLock(ms);
      },
      () => {
        // Unreadable storage: nothing selected.
      },
    );
    getVersion().then(
      (answer) => {
        if (mounted.current && typeof answer === 'string' && answer !== '') setVersion(answer);
      },
      () => {
        // Without a version the line stays out.
      },
    );
    return () => {
      mounted.current = false;
    };
  }, []);

  const chooseAppearance = useCallback(
    (preference: ColorSchemePreference) => {
      setColorSchemePreference(preference);
      saveAppearance(preference).catch(() => {
        // The page keeps the look it was given; only the next start forgets it.
      });
    },
    [setColorSchemePreference],
  );

  const chooseAutoLock = useCallback((ms: number) => {
    const choice = ++lockChoice.current;
    setAutoLock(ms);
    setAutoLockTimeout(ms).catch(() => {
      // Not stored, so the timer keeps the time it had: the sheet shows that one again.
      getAutoLockTimeout().then(
        (stored) => {
          if (mounted.current && choice === lockChoice.current) setAutoLock(stored);
        },
        () => {
          if (mounted.current && choice === lockChoice.current) setAutoLock(null);
        },
      );
    });
  }, []);

  useEscapeLayer(onClose, !covered);

  const muted = { color: palette.textMuted };

  return (
    <ModalBackdrop layer={MODAL_LAYER.sheet} label={copy.done} onPress={onClose} testID="settings-sheet-scrim">
      <ModalCard role="dialog" width={460} label={DESKTOP_COPY.settings} testID="settings-sheet">
        <Text role="heading" style={[desktopType.title, styles.title, { color: palette.text }]}>
          {DESKTOP_COPY.settings}
        </Text>

        <Heading label={copy.appearance} palette={palette} />
        <ChoiceGroup
          label={copy.appearance}
          options={APPEARANCES}
          selected={colorSchemePreference}
          onChoose={chooseAppearance}
          palette={palette}
        />

        <Heading label={copy.autoLock} palette={palette} />
        <ChoiceGroup label={copy.autoLock} options={AUTO_LOCK_OPTIONS} selected={autoLock} onChoose={chooseAutoLock} palette={palette} />
        <Text style={[desktopType.rowSub, styles.firstNote, muted]}>{copy.alsoLocks}</Text>
        <Text style={[desktopType.rowSub, styles.note, muted]}>{copy.captureLimit}</Text>

        <Heading label={updateCopy.setting} palette={palette} />
        <ChoiceGroup
          label={updateCopy.setting}
          options={UPDATE_CHOICES}
          selected={updateChecks ?? 'off'}
          onChoose={onUpdateChecks}
          palette={palette}
        />
        <Text style={[desktopType.rowSub, styles.firstNote, muted]}>{updateCopy.settingHint}</Text>

        <Heading label={copy.aboutCopy} palette={palette} />
        {vaults.map((vault) => (
          <Text key={vault.id} style={[desktopType.value, { color: palette.text }]}>
            {restoredLine(vault)}
          </Text>
        ))}
        {version !== null ? <Text style={[desktopType.rowSub, styles.note, muted]}>{copy.version(version)}</Text> : null}
        <Text style={[desktopType.rowSub, styles.readOnly, muted]}>{LIMITS.desktopReadOnly}</Text>

        <View style={styles.buttons}>
          {/* Not the default: the sheet opens on its first choice, where a low window shows it. */}
          <SmallButton label={copy.done} primary onPress={onClose} />
        </View>
      </ModalCard>
    </ModalBackdrop>
  );
}

function Heading({ label, palette }: { label: string; palette: DesktopPalette }) {
  return <Text style={[desktopType.label, styles.heading, { color: palette.textMuted }]}>{label.toUpperCase()}</Text>;
}

interface ChoiceGroupProps<T> {
  label: string;
  options: readonly { label: string; value: T }[];
  selected: T | null;
  onChoose: (value: T) => void;
  palette: DesktopPalette;
}

const NEXT_KEYS = ['ArrowRight', 'ArrowDown'];
const PREVIOUS_KEYS = ['ArrowLeft', 'ArrowUp'];

// A radio group as the keyboard expects: one stop of the Tab key, at the chosen option (the first
// while none is chosen); the arrows choose the next or previous option, round the ends, and the
// focus goes with the choice; Space chooses the focused option.
function ChoiceGroup<T extends string | number>({ label, options, selected, onChoose, palette }: ChoiceGroupProps<T>) {
  const chosenIndex = options.findIndex((option) => option.value === selected);
  const stop = Math.max(0, chosenIndex);
  const buttons = useRef<(View | null)[]>([]);

  const onKeyDown = (event: { key: string; altKey?: boolean; ctrlKey?: boolean; metaKey?: boolean; preventDefault: () => void }) => {
    if (event.altKey || event.ctrlKey || event.metaKey) return;
    const elements = buttons.current as unknown as (HTMLElement | null)[];
    const focused = elements.findIndex((element) => element !== null && element === document.activeElement);
    const at = focused >= 0 ? focused : stop;
    const by = NEXT_KEYS.includes(event.key) ? 1 : PREVIOUS_KEYS.includes(event.key) ? -1 : 0;
    if (by !== 0) {
      event.preventDefault();
      const next = (at + by + options.length) % options.length;
      const option = options[next];
      if (option) onChoose(option.value);
      elements[next]?.focus();
    } else if (event.key === ' ') {
      event.preventDefault();
      const option = options[at];
      if (option) onChoose(option.value);
    }
  };

  return (
    <View role="radiogroup" aria-label={label} style={styles.choices} {...({ onKeyDown } as object)}>
      {options.map((option, index) => {
        const chosen = option.value === selected;
        return (
          <Pressable
            key={String(option.value)}
            ref={(element) => {
              buttons.current[index] = element;
            }}
            tabIndex={index === stop ? 0 : -1}
            role="radio"
            aria-checked={chosen}
            aria-label={option.label}
            onPress={() => onChoose(option.value)}
            style={webPressStyle(({ hovered, focused }) => [
              styles.choice,
              {
                borderColor: chosen ? palette.accent : palette.border,
                backgroundColor: chosen ? palette.rowSelectedBg : hovered ? palette.rowHoverBg : 'transparent',
              },
              focused && focusRing(palette.focusRing, 1),
            ])}
          >
            <Text style={[desktopType.row, { color: palette.text }]}>{option.label}</Text>
          </Pressable>
        );
      })}
    </View>
  );
}

const styles = StyleSheet.create({
  title: { fontSize: 18, marginBottom: 6 },
  heading: { marginTop: 16, marginBottom: 8 },
  choices: { flexDirection: 'row', flexWrap: 'wrap' },
  choice: {
    borderWidth: 1,
    borderRadius: 8,
    paddingHorizontal: 12,
    paddingVertical: 7,
    marginRight: 8,
    marginBottom: 8,
  },
  firstNote: { marginTop: 8 },
  note: { marginTop: 4 },
  readOnly: { marginTop: 10 },
  buttons: { flexDirection: 'row', justifyContent: 'flex-end', marginTop: 18 },
});
