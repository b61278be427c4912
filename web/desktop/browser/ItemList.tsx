import Ionicons from '@expo/vector-icons/Ionicons';
import { memo, useCallback, useEffect, useRef, type RefObject } from 'react';
import { FlatList, Pressable, StyleSheet, Text, TextInput, View, type ListRenderItem } from 'react-native';

import { DESKTOP_COPY } from '../copy';
import { sectionInfo, type DesktopItem } from '../items/model';
import { DESKTOP_LIST_PROPS } from '../shortcuts/useDesktopShortcuts';
import { desktopType, focusRing, useDesktopPalette, webPressStyle } from '../theme/desktop';

export const ROW_HEIGHT = 32;
const FIRST_ROWS = 30;
const PLACEHOLDER_ROWS = Array.from({ length: 10 }, (_, i) => 55 + ((17 * i) % 35));

export interface ItemListProps {
  title: string;
  items: readonly DesktopItem[];
  selectedId: string | null;
  onSelect: (id: string) => void;
  onOpen: (id: string) => void;
  query: string;
  onQueryChange: (query: string) => void;
  showSectionIcons: boolean;
  failedCount: number;
  loading: boolean;
  width: number;
  /** Set to the search field, so that the browser can focus it. */
  searchRef?: RefObject<TextInput | null>;
}

interface RowProps {
  item: DesktopItem;
  selected: boolean;
  showIcon: boolean;
  onSelect: (id: string) => void;
  onOpen: (id: string) => void;
}

const Row = memo(function Row({ item, selected, showIcon, onSelect, onOpen }: RowProps) {
  const palette = useDesktopPalette();
  const icon = showIcon ? sectionInfo(item.section)?.icon : undefined;
  return (
    <Pressable
      role="button"
      aria-selected={selected}
      aria-label={item.subtitle ? `${item.title}, ${item.subtitle}` : item.title}
      onPress={() => onSelect(item.id)}
      onLongPress={() => onOpen(item.id)}
      style={webPressStyle(({ hovered, focused }) => [
        styles.row,
        selected ? { backgroundColor: palette.rowSelectedBg } : hovered && { backgroundColor: palette.rowHoverBg },
        focused && focusRing(palette.focusRing, -2),
      ])}
    >
      <View style={[styles.bar, { backgroundColor: selected ? palette.selectionBar : 'transparent' }]} />
      {icon ? <Ionicons name={icon} size={14} color={palette.textMuted} style={styles.icon} /> : null}
      <Text numberOfLines={1} style={[desktopType.row, styles.title, { color: palette.text }]}>
        {item.title}
      </Text>
      {item.subtitle ? (
        <Text numberOfLines={1} style={[desktopType.rowSub, styles.subtitle, { color: palette.textMuted }]}>
          {item.subtitle}
        </Text>
      ) : null}
    </Pressable>
  );
});

const rowKey = (item: DesktopItem) => `${item.section}:${item.id}`;
const rowLayout = (_: ArrayLike<DesktopItem> | null | undefined, index: number) => ({ length: ROW_HEIGHT, offset: ROW_HEIGHT * index, index });

export function ItemList(props: ItemListProps) {
  const { title, items, selectedId, onSelect, onOpen, query, onQueryChange, showSectionIcons, failedCount, loading, width, searchRef } = props;
  const palette = useDesktopPalette();
  const list = useRef<FlatList<DesktopItem>>(null);

  // The selected row sits in the middle of the view whenever the selection or the list changes.
  useEffect(() => {
    const index = items.findIndex((item) => item.id === selectedId);
    if (index >= 0) list.current?.scrollToIndex({ index, viewPosition: 0.5, animated: false });
  }, [items, selectedId]);

  const renderRow = useCallback<ListRenderItem<DesktopItem>>(
    ({ item }) => <Row item={item} selected={item.id === selectedId} showIcon={showSectionIcons} onSelect={onSelect} onOpen={onOpen} />,
    [selectedId, showSectionIcons, onSelect, onOpen],
  );

  const trimmed = query.trim();
  let body;
  if (loading) {
    body = PLACEHOLDER_ROWS.map((percent, i) => (
      <View key={i} aria-label="Loading" style={styles.row}>
        <View style={[styles.placeholder, { width: `${percent}%`, backgroundColor: palette.border }]} />
      </View>
    ));
  } else if (items.length === 0) {
    body = (
      <Text style={[desktopType.value, styles.empty, { color: palette.textMuted }]}>
        {trimmed ? DESKTOP_COPY.noMatches(trimmed) : DESKTOP_COPY.emptyVault}
      </Text>
    );
  } else {
    body = (
      <FlatList
        ref={list}
        role="list"
        data={items as DesktopItem[]}
        extraData={renderRow}
        keyExtractor={rowKey}
        renderItem={renderRow}
        getItemLayout={rowLayout}
        initialNumToRender={FIRST_ROWS}
        style={styles.rows}
      />
    );
  }

  return (
    <View {...DESKTOP_LIST_PROPS} style={[styles.list, { width, backgroundColor: palette.listBg, borderRightColor: palette.border }]}>
      <View style={[styles.search, { borderColor: palette.border, backgroundColor: palette.background }]}>
        <Ionicons name="search" size={14} color={palette.textMuted} />
        <TextInput
          ref={searchRef}
          value={query}
          onChangeText={onQueryChange}
          placeholder={DESKTOP_COPY.searchPlaceholder}
          placeholderTextColor={palette.textMuted}
          aria-label="Search this vault. Shortcut: Control or Command F"
          autoCorrect={false}
          autoCapitalize="none"
          spellCheck={false}
          style={[desktopType.value, styles.searchField, { color: palette.text }]}
        />
      </View>
      <Text role="heading" style={[desktopType.section, styles.heading, { color: palette.textMuted }]}>
        {`${title.toUpperCase()} \u00b7 ${items.length}`}
      </Text>
      <View style={styles.body}>{body}</View>
      {failedCount > 0 ? (
        <View role="alert" style={[styles.failed, { borderTopColor: palette.border }]}>
          <Ionicons name="alert-circle-outline" size={16} color={palette.danger} />
          <Text style={[desktopType.rowSub, styles.failedText, { color: palette.text }]}>
            {`${failedCount === 1 ? '1 item' : `${failedCount} items`}: ${DESKTOP_COPY.itemError}`}
          </Text>
        </View>
      ) : null}
    </View>
  );
}

const styles = StyleSheet.create({
  list: { borderRightWidth: StyleSheet.hairlineWidth },
  search: {
    flexDirection: 'row',
    alignItems: 'center',
    margin: 12,
    marginBottom: 8,
    paddingHorizontal: 10,
    height: 34,
    borderRadius: 8,
    borderWidth: 1,
  },
  searchField: { flex: 1, marginLeft: 8 },
  heading: { paddingHorizontal: 14, paddingBottom: 6 },
  body: { flex: 1 },
  rows: { flex: 1 },
  row: { height: ROW_HEIGHT, flexDirection: 'row', alignItems: 'center', paddingRight: 12 },
  bar: { width: 3, height: 18, marginRight: 9 },
  icon: { marginRight: 8 },
  title: { flexShrink: 1 },
  subtitle: { flex: 1, textAlign: 'right', marginLeft: 10, minWidth: 40 },
  placeholder: { height: 10, borderRadius: 5, marginLeft: 12 },
  empty: { textAlign: 'center', paddingTop: 40, paddingHorizontal: 20 },
  failed: { flexDirection: 'row', alignItems: 'center', padding: 12, borderTopWidth: StyleSheet.hairlineWidth },
  failedText: { marginLeft: 8, flex: 1 },
});
