// The desktop's main screen while a vault is open: the sections, the item list with its search and
// the selected item's details, side by side, driven by mouse, keyboard and the menu alike.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { StyleSheet, View, type TextInput } from 'react-native';

import { useVault } from '../../core/vault';
import { SyncBar, type PhoneSyncResult } from '../../sync/bar';
import { PhoneSyncSheet } from '../../sync/direct/PhoneSyncSheet';
import { ConfirmDialog } from '../components/ConfirmDialog';
import { useInert } from '../components/useInert';
import { DESKTOP_COPY } from '../copy';
import { ItemDetails } from '../details/ItemDetails';
import type { DesktopItem, SectionId } from '../items/model';
import { setLockCause } from '../lock/lockCause';
import { copySecretDesktop } from '../output/copySecret';
import { printItem } from '../output/printItem';
import { useDesktopMenu } from '../shortcuts/hostEvents';
import { setMenuItems, type PageMenuItem } from '../shortcuts/menuItems';
import { ShortcutList } from '../shortcuts/ShortcutList';
import { useDesktopShortcuts } from '../shortcuts/useDesktopShortcuts';
import { useDesktopPalette } from '../theme/desktop';
import { DocumentViewer } from '../viewer/DocumentViewer';
import { openSavedWebsite } from '../websites/savedSites';
import { ItemList } from './ItemList';
import {
  effectiveSelection,
  fittedPaneWidths,
  isOpenable,
  isSearching,
  rememberedSearchHits,
  searchIndex,
  sidebarSections,
  steppedSelection,
  type SearchMemory,
} from './model';
import { PaneDivider } from './PaneDivider';
import { Sidebar } from './Sidebar';
import { Toast } from './Toast';
import { useAfterPaint } from './useAfterPaint';
import { useDesktopVault } from './useDesktopVault';
import { useListedQuery } from './useListedQuery';

export interface VaultBrowserProps {
  onOpenSettings: () => void;
  /** Another sheet or dialog of the desktop screen lies over the browser. */
  covered?: boolean;
}

const TOAST_MS = 3000;
const SIDEBAR = { start: 232, min: 180, max: 320 };
// SIDEBAR_PROPS's data attribute as the page's markup has it.
const SIDEBAR_SELECTOR = '[data-desktop-sidebar]';

// Whether the keyboard focus is in the sidebar, so that the arrow keys move its highlight.
function focusInSidebar(): boolean {
  const active = typeof document === 'undefined' ? null : document.activeElement;
  return !!active?.closest?.(SIDEBAR_SELECTOR);
}
const LIST = { start: 340, min: 260, max: 520 };
// Below this the details pane's margins shrink, the last to give way after the list and the sidebar.
const DETAILS_ROOMY_WIDTH = 400;

function useToast(): [string | null, (text: string) => void] {
  const [text, setText] = useState<string | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(
    () => () => {
      if (timer.current !== null) clearTimeout(timer.current);
    },
    [],
  );
  const show = useCallback((next: string) => {
    if (timer.current !== null) clearTimeout(timer.current);
    setText(next);
    timer.current = setTimeout(() => {
      timer.current = null;
      setText(null);
    }, TOAST_MS);
  }, []);
  return [text, show];
}

export function VaultBrowser({ onOpenSettings, covered = false }: VaultBrowserProps) {
  const palette = useDesktopPalette();
  const { vault, lock, isLocked } = useVault();
  const { data, loading, reload } = useDesktopVault();

  const [section, setSection] = useState<SectionId>('passwords');
  const [query, setQuery] = useState('');
  const [chosenId, setChosenId] = useState<string | null>(null);
  const [sidebarWidth, setSidebarWidth] = useState(SIDEBAR.start);
  const [listWidth, setListWidth] = useState(LIST.start);
  const [panesWidth, setPanesWidth] = useState(0);
  const [shortcutsShown, setShortcutsShown] = useState(false);
  const [viewed, setViewed] = useState<DesktopItem | null>(null);
  const [printPending, setPrintPending] = useState<DesktopItem | null>(null);
  const [phoneSyncOpen, setPhoneSyncOpen] = useState(false);
  const [phoneResult, setPhoneResult] = useState<PhoneSyncResult | null>(null);
  const [toast, showToast] = useToast();
  const searchField = useRef<TextInput | null>(null);
  const panes = useRef<View>(null);

  const sections = useMemo(() => sidebarSections(data), [data]);
  const index = useMemo(() => searchIndex(data), [data]);
  const listedQuery = useListedQuery(query);
  const searching = isSearching(listedQuery);
  // The last searches, so that a keystroke that narrows one looks only through what it found, and
  // one that takes a character back finds its earlier hits.
  const searches = useRef<SearchMemory>({ recent: [] });
  const visible = useMemo(() => {
    if (!searching) return data.items[section] ?? [];
    return rememberedSearchHits(searches.current, index, listedQuery).items;
  }, [searching, index, listedQuery, data, section]);

  // The selection follows the visible list: it stays on its item while that is listed. A list
  // still showing an earlier query chooses nothing. Taken up within this render, so that a
  // keystroke makes one commit rather than a second one for the selection.
  const selectedId = effectiveSelection(visible, chosenId);
  if (listedQuery === query && selectedId !== chosenId) setChosenId(selectedId);
  const selected = useMemo(() => visible.find((item) => item.id === selectedId) ?? null, [visible, selectedId]);
  // The details follow once the frame with the new list has been painted, so that a keystroke's
  // list never waits for them.
  const shownItem = useAfterPaint(loading ? null : selected);

  const overlayOpen = viewed !== null || printPending !== null || phoneSyncOpen;
  const blocked = covered || phoneSyncOpen;
  useInert(panes, overlayOpen || shortcutsShown);

  // Actions read the state of the latest render, so that the handlers below can stay the same.
  const now = useRef({ visible, selected, selectedId, overlayOpen, blocked, viewed, shortcutsShown, query, sections, section });
  now.current = { visible, selected, selectedId, overlayOpen, blocked, viewed, shortcutsShown, query, sections, section };

  const copy = useCallback(
    (text: string) => {
      if (!text) return;
      void copySecretDesktop(text).then((copied) => showToast(copied ? DESKTOP_COPY.copied : DESKTOP_COPY.copyFailed));
    },
    [showToast],
  );
  // Without a browser to take the address, the button would otherwise seem to do nothing.
  const openWebsite = useCallback(
    (url: string) => void openSavedWebsite(url).then((opened) => opened || showToast(DESKTOP_COPY.browserFailed)),
    [showToast],
  );
  const copyField = useCallback(
    (field: 'username' | 'password') => {
      const item = now.current.selected;
      if (item?.section === 'passwords') copy(item.data[field] ?? '');
    },
    [copy],
  );
  const askToPrint = useCallback(() => {
    const item = now.current.selected;
    if (item && item.section !== 'seed_phrase') setPrintPending(item);
  }, []);
  const lockNow = useCallback(() => {
    // A lock the user asks for has no cause to show afterwards.
    setLockCause(null);
    lock('explicit');
  }, [lock]);
  const open = useCallback((item: DesktopItem | null | undefined) => {
    if (item && isOpenable(item) && now.current.viewed === null) setViewed(item);
  }, []);
  const openRow = useCallback((id: string) => open(now.current.visible.find((item) => item.id === id)), [open]);
  const step = useCallback((by: 1 | -1) => setChosenId(steppedSelection(now.current.visible, now.current.selectedId, by)), []);
  const focusSearch = useCallback(() => searchField.current?.focus(), []);
  const chooseSection = useCallback(
    (id: SectionId) => {
      setQuery('');
      setSection(id);
      setChosenId(data.items[id]?.[0]?.id ?? null);
    },
    [data],
  );

  const stepSection = useCallback(
    (by: 1 | -1) => {
      const { sections: listed, section: current } = now.current;
      const at = listed.findIndex((s) => s.id === current);
      const next = listed[Math.min(listed.length - 1, Math.max(0, at + by))];
      if (next && next.id !== current) chooseSection(next.id);
    },
    [chooseSection],
  );

  // While the viewer, the print question or the shortcut list is shown, the arrows, Enter and
  // Ctrl+F are theirs: the viewer scrolls with the arrows and Enter answers the question.
  const behind = overlayOpen || shortcutsShown;
  useDesktopShortcuts(
    {
      search: behind ? undefined : focusSearch,
      lock: lockNow,
      copyUsername: () => copyField('username'),
      copyPassword: () => copyField('password'),
      shortcuts: () => setShortcutsShown((shown) => !shown),
      print: askToPrint,
      settings: onOpenSettings,
      // The arrows move whichever list has the focus: the sidebar's sections, or else the items.
      next: behind ? undefined : () => (focusInSidebar() ? stepSection(1) : step(1)),
      previous: behind ? undefined : () => (focusInSidebar() ? stepSection(-1) : step(-1)),
      open: behind ? undefined : () => open(now.current.selected),
      clearSearch: () => {
        if (now.current.viewed) setViewed(null);
        else if (now.current.shortcutsShown) setShortcutsShown(false);
        else if (now.current.query !== '') setQuery('');
      },
    },
    !blocked,
  );

  const unlessBlocked = (action: () => void) => () => {
    if (!now.current.blocked) action();
  };
  useDesktopMenu({
    lock: lockNow,
    print: unlessBlocked(askToPrint),
    'copy-username': unlessBlocked(() => copyField('username')),
    'copy-password': unlessBlocked(() => copyField('password')),
    search: unlessBlocked(focusSearch),
    shortcuts: unlessBlocked(() => setShortcutsShown(true)),
  });

  // The menu greys out what cannot act now.
  const username = selected?.section === 'passwords' ? selected.data.username : undefined;
  const password = selected?.section === 'passwords' ? selected.data.password : undefined;
  const printable = selected !== null && selected.section !== 'seed_phrase';
  const menuItems = useMemo(() => {
    const items: PageMenuItem[] = ['lock'];
    if (blocked) return items;
    items.push('shortcuts');
    if (!overlayOpen) items.push('search');
    if (printable) items.push('print');
    if (username) items.push('copy-username');
    if (password) items.push('copy-password');
    return items;
  }, [blocked, overlayOpen, printable, username, password]);
  useEffect(() => setMenuItems(menuItems), [menuItems]);
  useEffect(() => () => setMenuItems([]), []);

  // A narrow window takes the width from the list first, then from the sidebar, so that no pane
  // disappears and the details keep room for their title.
  const widths = fittedPaneWidths({ sidebar: sidebarWidth, list: listWidth }, { sidebar: SIDEBAR.min, list: LIST.min }, panesWidth);
  const detailsNarrow = panesWidth > 0 && panesWidth - widths.sidebar - widths.list < DETAILS_ROOMY_WIDTH;

  // Built again only when its inputs change, so that a keystroke leaves the sync bar alone.
  const vaultId = vault?.id;
  const openPhoneSync = useCallback(() => setPhoneSyncOpen(true), []);
  const syncBar = useMemo(
    () => (vaultId ? <SyncBar vaultId={vaultId} onChanged={reload} onPhoneSync={openPhoneSync} phoneResult={phoneResult} /> : null),
    [vaultId, reload, openPhoneSync, phoneResult],
  );

  const listTitle = searching ? 'Search results' : (sections.find((s) => s.id === section)?.title ?? '');

  return (
    <View style={[styles.browser, { backgroundColor: palette.detailsBg }]}>
      <View ref={panes} style={styles.column}>
        {syncBar}
        <View style={styles.panes} onLayout={(event) => setPanesWidth(event.nativeEvent.layout.width)}>
          <Sidebar
            vaultName={vault?.name ?? ''}
            sections={sections}
            selected={searching ? '' : section}
            onSelect={chooseSection}
            onLock={lockNow}
            onOpenSettings={onOpenSettings}
            width={widths.sidebar}
          />
          <PaneDivider value={widths.sidebar} min={SIDEBAR.min} max={SIDEBAR.max} onChange={setSidebarWidth} />
          <ItemList
            title={listTitle}
            items={visible}
            selectedId={selectedId}
            onSelect={setChosenId}
            onOpen={openRow}
            query={query}
            onQueryChange={setQuery}
            showSectionIcons={searching}
            failedCount={searching ? 0 : (data.failed[section] ?? 0)}
            loading={loading}
            width={widths.list}
            searchRef={searchField}
          />
          <PaneDivider value={widths.list} min={LIST.min} max={LIST.max} onChange={setListWidth} />
          <ItemDetails
            item={shownItem}
            onCopy={copy}
            onOpenWebsite={openWebsite}
            onPrint={askToPrint}
            onOpenFile={open}
            narrow={detailsNarrow}
          />
        </View>
      </View>
      {toast !== null ? <Toast text={toast} /> : null}
      {viewed ? <DocumentViewer item={viewed} onClose={() => setViewed(null)} /> : null}
      {printPending ? (
        <ConfirmDialog
          message={DESKTOP_COPY.printWarning}
          confirmLabel={DESKTOP_COPY.printConfirm}
          cancelLabel={DESKTOP_COPY.cancel}
          onConfirm={() => {
            const item = printPending;
            setPrintPending(null);
            void printItem(item);
          }}
          onCancel={() => setPrintPending(null)}
        />
      ) : null}
      {shortcutsShown ? <ShortcutList onClose={() => setShortcutsShown(false)} /> : null}
      {phoneSyncOpen && vault ? (
        <PhoneSyncSheet
          vaultId={vault.id}
          locked={isLocked}
          // Each result goes to the sync bar under a key of its own, so that it is taken once.
          onResult={(outcome) => setPhoneResult({ key: Date.now(), outcome })}
          onClose={() => setPhoneSyncOpen(false)}
        />
      ) : null}
    </View>
  );
}

const styles = StyleSheet.create({
  browser: { flex: 1 },
  column: { flex: 1 },
  panes: { flex: 1, flexDirection: 'row' },
});
