// How old a copy restored from a backup is, once it is more than a week old. A vault opened from a
// sync folder has no backup behind it and never shows it.
import Ionicons from '@expo/vector-icons/Ionicons';
import { useEffect, useState } from 'react';
import { StyleSheet, Text, View } from 'react-native';

import { desktopCopyInfo, staleDays } from '../../core/backup/desktopImport';
import { DESKTOP_COPY } from '../../desktop/copy';
import { desktopType, useDesktopPalette } from '../../desktop/theme/desktop';

export interface StaleBannerProps {
  vaultId: string;
  /** The time to measure against, in milliseconds; the current time when absent. */
  now?: number;
}

export function StaleBanner({ vaultId, now }: StaleBannerProps) {
  const palette = useDesktopPalette();
  const [days, setDays] = useState<number | null>(null);

  useEffect(() => {
    let current = true;
    setDays(null);
    void desktopCopyInfo(vaultId).then((info) => {
      if (current && info) setDays(staleDays(info.backupCreatedAt, now ?? Date.now()));
    });
    return () => {
      current = false;
    };
  }, [vaultId, now]);

  if (days === null) return null;
  return (
    <View
      role="alert"
      style={[
        styles.banner,
        { backgroundColor: palette.isDark ? 'rgba(212,163,90,0.12)' : 'rgba(212,163,90,0.16)', borderBottomColor: palette.accent },
      ]}
    >
      <Ionicons name="time-outline" size={16} color={palette.isDark ? palette.accent : palette.primary} style={styles.icon} />
      <Text style={[desktopType.rowSub, styles.text, { color: palette.text }]}>{DESKTOP_COPY.stale(days)}</Text>
    </View>
  );
}

const styles = StyleSheet.create({
  banner: { flexDirection: 'row', alignItems: 'center', paddingHorizontal: 16, paddingVertical: 8, borderBottomWidth: 1 },
  icon: { marginRight: 8 },
  text: { flex: 1 },
});
