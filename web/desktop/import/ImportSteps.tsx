// What the import sheet shows at each step: choosing the file, its passphrase, the review, the
// import's progress, its outcome and a message that ends the sheet.
import { Text, TextInput, View } from 'react-native';

import { PickedFileRow } from '../components/PickedFileRow';
import { SmallButton } from '../components/SmallButton';
import { DESKTOP_COPY } from '../copy';
import { desktopType } from '../theme/desktop';
import { DoneStep } from './DoneStep';
import type { StepProps } from './importPhase';
import { fieldStyle, importStyles } from './importStyles';
import { ReviewStep } from './ReviewStep';

const copy = DESKTOP_COPY.importSheet;

export function ImportSteps(props: StepProps) {
  const { phase, palette } = props;
  switch (phase.kind) {
    case 'choose':
      return (
        <View style={importStyles.block}>
          <Text style={[desktopType.rowSub, importStyles.hint, { color: palette.textMuted }]}>{copy.dropHint}</Text>
          <View style={importStyles.buttons}>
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
          <PickedFileRow name={props.fileName} style={importStyles.fileRow} />
          <Text style={[desktopType.label, importStyles.fieldLabel, { color: palette.textMuted }]}>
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
          <Text style={[desktopType.rowSub, importStyles.hint, { color: palette.textMuted }]}>
            {DESKTOP_COPY.setup.passphraseHint}
          </Text>
          <View style={importStyles.buttons}>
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
      return <ReviewStep {...props} opened={phase.opened} />;
    case 'importing':
      return (
        <Text
          role="progressbar"
          aria-live="polite"
          aria-valuemin={0}
          aria-valuemax={phase.total}
          aria-valuenow={phase.done}
          style={[desktopType.value, importStyles.block, { color: palette.text }]}
        >
          {copy.importing(phase.done, phase.total)}
        </Text>
      );
    case 'done':
      return <DoneStep {...props} done={phase} />;
    case 'info':
      return (
        <View>
          <Text role="alert" style={[desktopType.value, importStyles.block, { color: palette.text }]}>
            {phase.message}
          </Text>
          <View style={importStyles.buttons}>
            <SmallButton label={copy.close} primary isDefault onPress={props.onClose} />
          </View>
        </View>
      );
  }
}
