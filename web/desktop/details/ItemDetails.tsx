// The selected item, read-only: its header, its fields by kind, and the reminder that changes are
// made on the phone.
import Ionicons from '@expo/vector-icons/Ionicons';
import { memo } from 'react';
import { ScrollView, StyleSheet, Text, View } from 'react-native';

import { COVERABLE_SCROLL_PROPS } from '../components/coverableScroll';
import { SmallButton } from '../components/SmallButton';
import { DESKTOP_COPY } from '../copy';
import { sectionInfo, type DesktopItem } from '../items/model';
import { desktopType, useDesktopPalette } from '../theme/desktop';
import { joinParts, updatedText } from './format';
import { SectionFields } from './sections';

export interface ItemDetailsProps {
  item?: DesktopItem | null;
  onCopy: (value: string) => void;
  onOpenWebsite: (url: string) => void;
  onPrint: () => void;
  onOpenFile?: (item: DesktopItem) => void;
  /** The pane is narrow: its margins give way before its texts do. */
  narrow?: boolean;
}

function categoryOf(item: DesktopItem): string | undefined {
  return item.section === 'emergency' ? undefined : (item.data.category ?? undefined);
}

function Header({ item, onPrint }: { item: DesktopItem; onPrint: () => void }) {
  const palette = useDesktopPalette();
  const section = sectionInfo(item.section);
  const meta = joinParts([section?.title, categoryOf(item), updatedText(item.updatedAt)]);
  return (
    <View style={styles.header}>
      <View style={[styles.badge, { backgroundColor: palette.isDark ? 'rgba(212,163,90,0.14)' : 'rgba(27,42,74,0.07)' }]}>
        {section ? <Ionicons name={section.icon} size={22} color={palette.isDark ? palette.accent : palette.primary} /> : null}
      </View>
      <View style={styles.heading}>
        <Text selectable role="heading" style={[desktopType.title, { color: palette.text }]}>
          {item.title}
        </Text>
        <Text style={[desktopType.rowSub, styles.meta, { color: palette.textMuted }]}>{meta}</Text>
      </View>
      {item.section !== 'seed_phrase' ? <SmallButton label="Print" icon="print-outline" onPress={onPrint} /> : null}
    </View>
  );
}

// Memoised: the browser re-renders on every keystroke in its search field, mostly for the same item.
export const ItemDetails = memo(function ItemDetails({ item, onCopy, onOpenWebsite, onPrint, onOpenFile, narrow = false }: ItemDetailsProps) {
  const palette = useDesktopPalette();

  if (!item) {
    return (
      <View style={[styles.pane, { backgroundColor: palette.detailsBg }]}>
        <View style={styles.empty}>
          <Ionicons name="albums-outline" size={32} color={palette.border} />
          <Text style={[desktopType.value, styles.emptyText, { color: palette.textMuted }]}>Choose an item to see it here.</Text>
        </View>
      </View>
    );
  }

  return (
    <View style={[styles.pane, { backgroundColor: palette.detailsBg }]}>
      <ScrollView {...COVERABLE_SCROLL_PROPS} style={styles.scroll} contentContainerStyle={[styles.content, narrow && styles.narrowSides]}>
        {/* A new item starts from scratch, so nothing revealed carries over to it. */}
        <View key={`${item.section}:${item.id}`} style={styles.column}>
          <Header item={item} onPrint={onPrint} />
          <SectionFields item={item} actions={{ onCopy, onOpenWebsite, onOpenFile }} />
        </View>
      </ScrollView>
      <View style={[styles.footer, narrow && styles.narrowSides, { borderTopColor: palette.border }]}>
        <Ionicons name="phone-portrait-outline" size={14} color={palette.textMuted} />
        <Text style={[desktopType.rowSub, styles.footerText, { color: palette.textMuted }]}>{DESKTOP_COPY.readOnly}</Text>
      </View>
    </View>
  );
});

const styles = StyleSheet.create({
  pane: { flex: 1 },
  empty: { alignItems: 'center', paddingTop: 120, paddingHorizontal: 40 },
  emptyText: { marginTop: 10, textAlign: 'center' },
  scroll: { flex: 1 },
  content: { paddingLeft: 32, paddingRight: 32, paddingBottom: 32, paddingTop: 28 },
  narrowSides: { paddingLeft: 16, paddingRight: 16 },
  column: { maxWidth: 760, width: '100%' },
  // In a narrow pane the Print button goes below rather than squeezing the title a letter a line.
  header: { flexDirection: 'row', flexWrap: 'wrap', alignItems: 'center', rowGap: 10, marginBottom: 20 },
  badge: { width: 44, height: 44, borderRadius: 12, alignItems: 'center', justifyContent: 'center' },
  heading: { flexGrow: 1, flexShrink: 1, flexBasis: 140, minWidth: 0, marginLeft: 14, marginRight: 12 },
  meta: { marginTop: 2 },
  footer: {
    flexDirection: 'row',
    alignItems: 'center',
    borderTopWidth: StyleSheet.hairlineWidth,
    paddingHorizontal: 32,
    paddingVertical: 10,
  },
  footerText: { marginLeft: 8, flexShrink: 1 },
});
