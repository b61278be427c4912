// The last step of the import sheet: the outcome, and the offer to delete the backup file.
import { Text, View } from 'react-native';

import { SmallButton } from '../components/SmallButton';
import { DESKTOP_COPY } from '../copy';
import { desktopType } from '../theme/desktop';
import type { Phase, StepProps } from './importPhase';
import { importStyles } from './importStyles';

const copy = DESKTOP_COPY.importSheet;

export function DoneStep(props: StepProps & { done: Extract<Phase, { kind: 'done' }> }) {
  const { palette, done } = props;
  const headline = props.transfer ? DESKTOP_COPY.receiveSheet.done : copy.done;
  return (
    <View>
      <Text role="alert" style={[desktopType.value, importStyles.block, { color: palette.text }]}>
        {done.skipped > 0 ? `${headline} ${copy.skipped(done.skipped)}` : headline}
      </Text>
      <Text style={[desktopType.value, importStyles.block, { color: palette.textMuted }]}>{copy.unlockToSee}</Text>
      {done.held !== null ? (
        <Text style={[desktopType.value, importStyles.block, { color: palette.text }]}>{copy.heldFile(done.held)}</Text>
      ) : null}
      {done.deletion === 'no' ? (
        <>
          <Text style={[desktopType.value, importStyles.block, { color: palette.text }]}>{copy.deleteOffer(done.folder)}</Text>
          <View style={importStyles.buttons}>
            <SmallButton label={copy.keepFile} onPress={props.onKeep} disabled={props.deleting} />
            <SmallButton label={copy.deleteFile} primary onPress={props.onDelete} disabled={props.deleting} />
          </View>
        </>
      ) : null}
      {done.deletion === 'yes' ? (
        <Text role="alert" style={[desktopType.value, importStyles.block, { color: palette.text }]}>
          {copy.deleted}
        </Text>
      ) : null}
      {done.deletion === 'failed' ? (
        <Text role="alert" style={[desktopType.value, importStyles.block, { color: palette.dangerText }]}>
          {copy.deleteFailed}
        </Text>
      ) : null}
      {done.deletion !== 'no' ? (
        <View style={importStyles.buttons}>
          <SmallButton label={copy.close} primary isDefault onPress={props.onFinish} />
        </View>
      ) : null}
    </View>
  );
}
