import Ionicons from '@expo/vector-icons/Ionicons';
import {
  memo,
  useEffect,
  useInsertionEffect,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type KeyboardEvent as ReactKeyboardEvent,
  type MouseEvent as ReactMouseEvent,
  type PointerEvent as ReactPointerEvent,
  type RefObject,
} from 'react';
import { ScrollView, StyleSheet, Text, TextInput, View, type LayoutChangeEvent, type NativeScrollEvent, type NativeSyntheticEvent } from 'react-native';

import { COVERABLE_SCROLL_PROPS } from '../components/coverableScroll';
import { DESKTOP_COPY } from '../copy';
import type { DesktopItem } from '../items/model';
import { DESKTOP_LIST_PROPS } from '../shortcuts/useDesktopShortcuts';
import { desktopType, useDesktopPalette } from '../theme/desktop';
import { installRowSheet, ROW_CLASS, sectionGlyph } from './rowSheet';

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

interface RowProps {
  item: DesktopItem;
  top: number;
  selected: boolean;
  /** Set on the selected row only: the list's one stop of the Tab key. */
  rowRef?: RefObject<HTMLDivElement | null>;
  showIcon: boolean;
}

// A row is four plain elements at most; presses reach the list through its one set of handlers.
const Row = memo(function Row({ item, top, selected, rowRef, showIcon }: RowProps) {
  const glyph = showIcon ? sectionGlyph(item.section) : null;
  return (
    <div
      ref={rowRef}
      className={ROW_CLASS.row}
      style={{ top }}
      role="button"
      tabIndex={selected ? 0 : -1}
      aria-selected={selected}
      aria-label={item.subtitle ? `${item.title}, ${item.subtitle}` : item.title}
      data-item={item.id}
    >
      {selected ? <div className={ROW_CLASS.bar} /> : null}
      {glyph ? <span className={ROW_CLASS.icon}>{glyph}</span> : null}
      <span className={ROW_CLASS.title}>{item.title}</span>
      {item.subtitle ? <span className={ROW_CLASS.subtitle}>{item.subtitle}</span> : null}
    </div>
  );
});

const rowKey = (item: DesktopItem) => `${item.section}:${item.id}`;

// A press held this long opens the row instead of selecting it.
const LONG_PRESS_MS = 500;

function rowOf(target: EventTarget | null): HTMLElement | null {
  return target instanceof Element ? (target.closest('[data-item]') as HTMLElement | null) : null;
}

/**
 * The rows' presses, handled once for the whole list: a click selects its row, a press held for
 * half a second opens it (and the click that ends it selects nothing, as after a press that
 * selected text), and Enter or Space on a focused row selects it when the key comes up.
 */
function useRowPresses(onSelect: (id: string) => void, onOpen: (id: string) => void) {
  const latest = useRef({ onSelect, onOpen });
  latest.current = { onSelect, onOpen };
  const press = useRef<{ end: (() => void) | null; swallowClick: boolean; key: Element | null }>({ end: null, swallowClick: false, key: null });
  useEffect(() => () => press.current.end?.(), []);
  return useMemo(() => {
    const cancel = () => press.current.end?.();
    return {
      onPointerDown: (event: ReactPointerEvent) => {
        cancel();
        press.current.swallowClick = false;
        const row = rowOf(event.target);
        if (!row || event.button !== 0) return;
        const timer = setTimeout(() => {
          end();
          press.current.swallowClick = true;
          latest.current.onOpen(row.dataset.item as string);
        }, LONG_PRESS_MS);
        // The press ends wherever the pointer is let go, and when the drag selects text instead.
        const selected = () => {
          const selection = window.getSelection();
          if (!selection || selection.isCollapsed || selection.toString() === '') return;
          end();
          press.current.swallowClick = true;
        };
        const end = () => {
          clearTimeout(timer);
          window.removeEventListener('pointerup', end, true);
          window.removeEventListener('pointercancel', end, true);
          document.removeEventListener('selectionchange', selected);
          if (press.current.end === end) press.current.end = null;
        };
        window.addEventListener('pointerup', end, true);
        window.addEventListener('pointercancel', end, true);
        document.addEventListener('selectionchange', selected);
        press.current.end = end;
      },
      onClick: (event: ReactMouseEvent) => {
        const row = rowOf(event.target);
        if (!row) return;
        if (press.current.swallowClick) {
          press.current.swallowClick = false;
          event.preventDefault();
        } else if (!event.altKey) {
          latest.current.onSelect(row.dataset.item as string);
        }
      },
      onKeyDown: (event: ReactKeyboardEvent) => {
        const row = rowOf(event.target);
        if (row !== event.target || (event.key !== 'Enter' && event.key !== ' ')) return;
        press.current.key = row;
        // Space would scroll the list.
        if (event.key === ' ') event.preventDefault();
      },
      onKeyUp: (event: ReactKeyboardEvent) => {
        const row = rowOf(event.target);
        if (event.key !== 'Enter' && event.key !== ' ') return;
        const pressed = press.current.key;
        press.current.key = null;
        if (row && row === pressed && row === event.target) latest.current.onSelect(row.dataset.item as string);
      },
      onScroll: cancel,
    };
  }, []);
}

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
  useInsertionEffect(() => installRowSheet(palette, ROW_HEIGHT), [palette]);
  const presses = useRowPresses(onSelect, onOpen);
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
      // Already there (a search keeps its first row at the top): moving the scroller would only
      // make the web view lay the page out in the middle of the keystroke.
      setView((now) => (now.offset === offset ? now : { ...now, offset, scrollTo: true }));
    }
  }
  useLayoutEffect(() => {
    if (view.scrollTo) scroller.current?.scrollTo({ y: view.offset, animated: false });
  }, [view]);
  const { first, last } = rowsInView(view.offset, view.height, items.length);

  // The selected row is the list's stop of the Tab key, so it is built even when scrolled out of
  // view; when the selection moves while a row has the focus, the focus moves with it.
  const selectedRow = useRef<HTMLDivElement | null>(null);
  const selectedIndex = items.findIndex((item) => item.id === selectedId);
  useLayoutEffect(() => {
    const list = scroller.current as unknown as { getScrollableNode?: () => HTMLElement } | null;
    const node = list?.getScrollableNode?.();
    const row = selectedRow.current;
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
      <Row key={rowKey(item)} item={item} top={i * ROW_HEIGHT} selected={selected} rowRef={selected ? selectedRow : undefined} showIcon={showIcons} />,
    );
  }
  return (
    <ScrollView
      ref={scroller}
      role="list"
      {...COVERABLE_SCROLL_PROPS}
      style={styles.rows}
      scrollEventThrottle={16}
      onScroll={(event: NativeSyntheticEvent<NativeScrollEvent>) => {
        presses.onScroll();
        const offset = event.nativeEvent.contentOffset.y;
        setView((now) => (now.offset === offset ? now : { ...now, offset, scrollTo: false }));
      }}
      onLayout={(event: LayoutChangeEvent) => {
        const { height } = event.nativeEvent.layout;
        setView((now) => (now.height === height ? now : { ...now, height, scrollTo: false }));
      }}
    >
      <div
        className={ROW_CLASS.rows}
        style={{ height: items.length * ROW_HEIGHT }}
        onPointerDown={presses.onPointerDown}
        onClick={presses.onClick}
        onKeyDown={presses.onKeyDown}
        onKeyUp={presses.onKeyUp}
      >
        {rows}
      </div>
    </ScrollView>
  );
});

const noFrameWork = () => {};
// Asks for the next frame as soon as a key goes down in the field. The web view's frame clock rests
// between keystrokes and starts again only when a frame is asked for; asked at the keydown rather
// than once the list has been rebuilt, the frame that shows the character and its results comes
// that much sooner.
const askForFrame = () => void requestAnimationFrame(noFrameWork);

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
          onKeyPress={askForFrame}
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
  placeholderRow: { height: ROW_HEIGHT, flexDirection: 'row', alignItems: 'center', paddingRight: 12 },
  placeholder: { height: 10, borderRadius: 5, marginLeft: 12 },
  empty: { textAlign: 'center', paddingTop: 40, paddingHorizontal: 20 },
  failed: { flexDirection: 'row', alignItems: 'center', padding: 12, borderTopWidth: StyleSheet.hairlineWidth },
  failedText: { marginLeft: 8, flex: 1 },
});
