import { StyleSheet, Text, View } from 'react-native';

import { SmallButton } from '../components/SmallButton';
import { DESKTOP_COPY } from '../copy';
import { desktopType, useDesktopPalette } from '../theme/desktop';
import { openableUrl, savedSiteDomain } from '../websites/savedSites';
import { FieldRow } from './FieldRow';

export interface WebsiteFieldProps {
  url: string;
  onCopy: (value: string) => void;
  onOpenWebsite: (url: string) => void;
}

// The saved address as stored, and, when it is a web address, the site it belongs to with a way to
// open it, so that the user checks the browser shows the same site before pasting a password.
export function WebsiteField({ url, onCopy, onOpenWebsite }: WebsiteFieldProps) {
  const palette = useDesktopPalette();
  const domain = savedSiteDomain(url);
  const address = openableUrl(url);
  return (
    <FieldRow label="Website" value={url} onCopy={onCopy}>
      {domain !== undefined && address !== undefined ? (
        <>
          <View style={styles.openRow}>
            <SmallButton label={DESKTOP_COPY.openSite} icon="open-outline" primary onPress={() => onOpenWebsite(address)} />
            <Text style={[desktopType.rowSub, styles.site, { color: palette.textMuted }]}>{DESKTOP_COPY.savedSite(domain)}</Text>
          </View>
          <Text style={[desktopType.rowSub, styles.check, { color: palette.textMuted }]}>{DESKTOP_COPY.checkSite(domain)}</Text>
        </>
      ) : null}
    </FieldRow>
  );
}

const styles = StyleSheet.create({
  // On a narrow pane the site goes under the button rather than past the card's edge.
  openRow: { flexDirection: 'row', flexWrap: 'wrap', alignItems: 'center', columnGap: 10, rowGap: 6, marginTop: 10 },
  site: { flexShrink: 1 },
  check: { marginTop: 8 },
});
