// The review step of the import sheet: what the backup holds against the copy here, where it goes,
// and the typed word that confirms a copy that would shrink.
import { Pressable, Text, TextInput, View } from 'react-native';

import type { OpenedBackup } from '../../core/backup';
import { PickedFileRow } from '../components/PickedFileRow';
import { SmallButton } from '../components/SmallButton';
import { DESKTOP_COPY } from '../copy';
import { desktopType, focusRing, webPressStyle, type DesktopPalette } from '../theme/desktop';
import type { StepProps } from './importPhase';
import { fieldStyle, importStyles } from './importStyles';
import { when } from './importText';

const copy = DESKTOP_COPY.importSheet;

export function ReviewStep(props: StepProps & { opened: OpenedBackup }) {
  const { palette, review, check, opened, target } = props;
  if (!review || !check) return null;
  return (
    <View>
      <PickedFileRow name={props.fileName} style={importStyles.fileRow} />
      <Text style={[desktopType.value, importStyles.line, { color: palette.text }]}>{copy.madeOn(when(opened.createdAt))}</Text>
      {check.target === null ? (
        <View role="radiogroup" aria-label={copy.pickTarget} style={importStyles.line}>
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
      <Text style={[desktopType.value, importStyles.line, { color: palette.text }]}>{review.countLine}</Text>
      {review.copyDate !== null && !review.older ? (
        <Text style={[desktopType.value, importStyles.line, { color: palette.text }]}>{copy.copyMadeOn(when(review.copyDate))}</Text>
      ) : null}
      {review.fewer > 0 ? (
        <Text role="alert" style={[desktopType.value, importStyles.line, { color: palette.text }]}>
          {copy.fewer(review.fewer)}
        </Text>
      ) : null}
      {review.older && review.copyDate !== null ? (
        <Text role="alert" style={[desktopType.value, importStyles.line, { color: palette.dangerText }]}>
          {copy.older(when(review.copyDate))}
        </Text>
      ) : null}
      {review.shrink && review.desktopItems !== null ? (
        <View style={[importStyles.shrink, { borderLeftColor: palette.dangerText }]}>
          <Text role="alert" style={[desktopType.value, { color: palette.text }]}>
            {copy.shrink(opened.backupItems, review.desktopItems)}
          </Text>
          <Text style={[desktopType.label, importStyles.fieldLabel, importStyles.shrinkLabel, { color: palette.textMuted }]}>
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
      <View style={importStyles.buttons}>
        <SmallButton label={copy.cancel} onPress={props.onCancel} />
        <SmallButton label={copy.importButton} primary isDefault onPress={props.onImport} disabled={!review.allowed} />
      </View>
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
        importStyles.option,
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
