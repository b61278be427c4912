import Ionicons from '@expo/vector-icons/Ionicons';
import { memo, useLayoutEffect, useRef, useState, type RefObject } from 'react';
import { Pressable, ScrollView, StyleSheet, Text, TextInput, View, type LayoutChangeEvent, type NativeScrollEvent, type NativeSyntheticEvent } from 'react-native';

import { DESKTOP_COPY } from '../copy';
import { sectionInfo, type DesktopItem } from '../items/model';
import { DESKTOP_LIST_PROPS } from '../shortcuts/useDesktopShortcuts';
import { desktopType, focusRing, useDesktopPalette, webPressStyle, type DesktopPalette } from '../theme/desktop';

export const ROW_HEIGHT = 32;
const FIRST_ROWS = 30;
// Rows built beyond each edge of the view, so that scrolling rarely shows a row before it exists.
const OVERSCAN = 4;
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

/** The rows to build, first to last (exclusive): those in view and a few around them; before the
 * list knows its height, the first 30. A view beyond the end counts as scrolled to the end. */
export function rowsInView(offset: number, height: number, count: number): { first: number; last: number } {
  if (height <= 0) return { first: 0, last: Math.min(count, FIRST_ROWS) };
  const top = Math.max(0, Math.min(offset, count * ROW_HEIGHT - height));
  return {
    first: Math.max(0, Math.floor(top / ROW_HEIGHT) - OVERSCAN),
    last: Math.min(count, Math.ceil((top + height) / ROW_HEIGHT) + OVERSCAN),
  };
}

/** The scroll offset, in whole points, that puts row index in the middle of a view of that height. */
export function centredOffset(index: number, height: number, count: number): number {
  return Math.max(0, Math.min(Math.round(index * ROW_HEIGHT - (height - ROW_HEIGHT) / 2), count * ROW_HEIGHT - height));
}

// A row's coloured styles, compiled once per palette instead of resolved again for every row.
const compiledRowStyles = new WeakMap<DesktopPalette, ReturnType<typeof compileRowStyles>>();
function rowStyles(palette: DesktopPalette) {
  let compiled = compiledRowStyles.get(palette);
  if (!compiled) {
    compiled = compileRowStyles(palette);
    compiledRowStyles.set(palette, compiled);
  }
  return compiled;
}
function compileRowStyles(palette: DesktopPalette) {
  return StyleSheet.create({
    selected: { backgroundColor: palette.rowSelectedBg },
    hovered: { backgroundColor: palette.rowHoverBg },
    focused: focusRing(palette.focusRing, -2),
    barOn: { backgroundColor: palette.selectionBar },
    title: { ...desktopType.row, flexShrink: 1, color: palette.text },
    subtitle: { ...desktopType.rowSub, flex: 1, textAlign: 'right', marginLeft: 10, minWidth: 40, color: palette.textMuted },
  });
}
type RowStyles = ReturnType<typeof rowStyles>;

interface RowProps {
  item: DesktopItem;
  top: number;
  selected: boolean;
  /** Set on the selected row only: the list's one stop of the Tab key. */
  rowRef?: RefObject<View | null>;
  showIcon: boolean;
  look: RowStyles;
  iconColor: string;
  onSelect: (id: string) => void;
  onOpen: (id: string) => void;
}

const Row = memo(function Row({ item, top, selected, rowRef, showIcon, look, iconColor, onSelect, onOpen }: RowProps) {
  const icon = showIcon ? sectionInfo(item.section)?.icon : undefined;
  return (
    <Pressable
      ref={rowRef}
      tabIndex={selected ? 0 : -1}
      role="button"
      aria-selected={selected}
      aria-label={item.subtitle ? `${item.title}, ${item.subtitle}` : item.title}
      onPress={() => onSelect(item.id)}
      onLongPress={() => onOpen(item.id)}
      style={webPressStyle(({ hovered, focused }) => [
        styles.row,
        styles.placed,
        { top },
        selected ? look.selected : hovered && look.hovered,
        focused && look.focused,
      ])}
    >
      {selected ? <View style={[styles.bar, look.barOn]} /> : null}
      {icon ? <Ionicons name={icon} size={14} color={iconColor} style={styles.icon} /> : null}
      <Text numberOfLines={1} style={look.title}>
        {item.title}
      </Text>
      {item.subtitle ? (
        <Text numberOfLines={1} style={look.subtitle}>
          {item.subtitle}
        </Text>
      ) : null}
    </Pressable>
  );
});

const rowKey = (item: DesktopItem) => `${item.section}:${item.id}`;

interface RowsProps {
  items: readonly DesktopItem[];
  selectedId: string | null;
  showIcons: boolean;
  onSelect: (id: string) => void;
  onOpen: (id: string) => void;
}

// Fixed-height rows placed by their index: only those in view are built, so a keystroke that
// changes the results rebuilds a view's worth of rows, not thousands.
const Rows = memo(function Rows({ items, selectedId, showIcons, onSelect, onOpen }: RowsProps) {
  const palette = useDesktopPalette();
  const look = rowStyles(palette);
  const scroller = useRef<ScrollView>(null);
  // scrollTo: the view's offset was set here and the scroller has yet to be moved to it.
  const [view, setView] = useState({ offset: 0, height: 0, scrollTo: false });
  const measured = view.height > 0;

  // The selected row sits in the middle of the view whenever the selection or the list changes,
  // and once the view first has a height. The offset is settled here, before any row is built,
  // so that a keystroke builds the rows around the selection only.
  const [centred, setCentred] = useState({ items, selectedId, measured });
  if (centred.items !== items || centred.selectedId !== selectedId || centred.measured !== measured) {
    setCentred({ items, selectedId, measured });
    const index = items.findIndex((item) => item.id === selectedId);
    if (measured && index >= 0) {
      const offset = centredOffset(index, view.height, items.length);
      setView((now) => ({ ...now, offset, scrollTo: true }));
    }
  }
  useLayoutEffect(() => {
    if (view.scrollTo) scroller.current?.scrollTo({ y: view.offset, animated: false });
  }, [view]);
  const { first, last } = rowsInView(view.offset, view.height, items.length);

  // The selected row is the list's stop of the Tab key, so it is built even when scrolled out of
  // view; when the selection moves while a row has the focus, the focus moves with it.
  const selectedRow = useRef<View | null>(null);
  const selectedIndex = items.findIndex((item) => item.id === selectedId);
  useLayoutEffect(() => {
    const list = scroller.current as unknown as { getScrollableNode?: () => HTMLElement } | null;
    const node = list?.getScrollableNode?.();
    const row = selectedRow.current as unknown as HTMLElement | null;
    const active = typeof document === 'undefined' ? null : document.activeElement;
    if (node && row && active && active !== row && node.contains(active)) row.focus({ preventScroll: true });
  }, [selectedId, items]);

  const indexes = [];
  for (let i = first; i < last; i++) indexes.push(i);
  if (selectedIndex >= 0 && (selectedIndex < first || selectedIndex >= last)) indexes.push(selectedIndex);
  const rows = [];
  for (const i of indexes) {
    const item = items[i] as DesktopItem;
    const selected = i === selectedIndex;
    rows.push(
      <Row
        key={rowKey(item)}
        item={item}
        top={i * ROW_HEIGHT}
        selected={selected}
        rowRef={selected ? selectedRow : undefined}
        showIcon={showIcons}
        look={look}
        iconColor={palette.textMuted}
        onSelect={onSelect}
        onOpen={onOpen}
      />,
    );
  }
  return (
    <ScrollView
      ref={scroller}
      role="list"
      style={styles.rows}
      contentContainerStyle={{ height: items.length * ROW_HEIGHT }}
      scrollEventThrottle={16}
      onScroll={(event: NativeSyntheticEvent<NativeScrollEvent>) => {
        const offset = event.nativeEvent.contentOffset.y;
        setView((now) => (now.offset === offset ? now : { ...now, offset, scrollTo: false }));
      }}
      onLayout={(event: LayoutChangeEvent) => {
        const { height } = event.nativeEvent.layout;
        setView((now) => (now.height === height ? now : { ...now, height, scrollTo: false }));
      }}
    >
      {rows}
    </ScrollView>
  );
});

// Memoised: the browser renders twice when a keystroke moves the selection, the second time for the same list.
export const ItemList = memo(function ItemList(props: ItemListProps) {
  const { title, items, selectedId, onSelect, onOpen, query, onQueryChange, showSectionIcons, failedCount, loading, width, searchRef } = props;
  const palette = useDesktopPalette();

  const trimmed = query.trim();
  let body;
  if (loading) {
    body = PLACEHOLDER_ROWS.map((percent, i) => (
      <View key={i} aria-label="Loading" style={styles.placeholderRow}>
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
    body = <Rows items={items} selectedId={selectedId} showIcons={showSectionIcons} onSelect={onSelect} onOpen={onOpen} />;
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
});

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
  row: { height: ROW_HEIGHT, flexDirection: 'row', alignItems: 'center', paddingLeft: 12, paddingRight: 12 },
  placed: { position: 'absolute', left: 0, right: 0 },
  // Drawn only on the selected row, over the padding, so that other rows build one view less.
  bar: { position: 'absolute', left: 0, top: (ROW_HEIGHT - 18) / 2, width: 3, height: 18 },
  icon: { marginRight: 8 },
  placeholderRow: { height: ROW_HEIGHT, flexDirection: 'row', alignItems: 'center', paddingRight: 12 },
  placeholder: { height: 10, borderRadius: 5, marginLeft: 12 },
  empty: { textAlign: 'center', paddingTop: 40, paddingHorizontal: 20 },
  failed: { flexDirection: 'row', alignItems: 'center', padding: 12, borderTopWidth: StyleSheet.hairlineWidth },
  failedText: { marginLeft: 8, flex: 1 },
});
