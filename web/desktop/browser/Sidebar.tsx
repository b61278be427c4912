import Ionicons from '@expo/vector-icons/Ionicons';
import { memo, useLayoutEffect, useRef } from 'react';
import { Pressable, ScrollView, StyleSheet, Text, View } from 'react-native';

import { BrandMark } from '../components/BrandMark';
import { COVERABLE_SCROLL_DATA } from '../components/coverableScroll';
import { DESKTOP_COPY } from '../copy';
import type { ItemSection } from '../items/model';
import { desktopType, focusRing, useDesktopPalette, webPressStyle, WRAPPED_VALUE } from '../theme/desktop';

export interface SidebarProps {
  vaultName: string;
  sections: readonly ItemSection[];
  /** The highlighted section, or the empty text for none. */
  selected: string;
  onSelect: (id: ItemSection['id']) => void;
  onLock: () => void;
  onOpenSettings: () => void;
  width: number;
}

/** Spread on the section list, so that the arrow keys go to it while it has the focus. */
export const SIDEBAR_PROPS = { dataSet: { desktopSidebar: 'true', ...COVERABLE_SCROLL_DATA } } as const;

export const Sidebar = memo(function Sidebar({ vaultName, sections, selected, onSelect, onLock, onOpenSettings, width }: SidebarProps) {
  const palette = useDesktopPalette();
  // The section list is one stop of the Tab key, at the highlighted section (the first while none
  // is); when the arrows move the highlight, the focus moves with it.
  const list = useRef<ScrollView>(null);
  const current = useRef<View>(null);
  const stop = sections.some((section) => section.id === selected) ? selected : sections[0]?.id;
  useLayoutEffect(() => {
    const node = (list.current as unknown as { getScrollableNode?: () => HTMLElement } | null)?.getScrollableNode?.();
    const row = current.current as unknown as HTMLElement | null;
    const active = typeof document === 'undefined' ? null : document.activeElement;
    if (node && row && active && active !== row && node.contains(active)) row.focus({ preventScroll: true });
  }, [stop]);
  return (
    <View style={[styles.sidebar, { width, backgroundColor: palette.sidebarBg, borderRightColor: palette.sidebarBorder }]}>
      <View style={styles.brand}>
        <BrandMark size={28} />
        <View style={styles.brandTexts}>
          <Text style={[styles.product, { color: palette.sidebarMuted }]}>BRYNDLEMAR</Text>
          <Text role="heading" style={[styles.vaultName, { color: palette.sidebarText }, WRAPPED_VALUE]}>
            {vaultName}
          </Text>
        </View>
      </View>
      <ScrollView ref={list} {...SIDEBAR_PROPS} role="list" aria-label="Kinds of items" style={styles.list}>
        {sections.map((section) => {
          const isSelected = section.id === selected;
          const isStop = section.id === stop;
          return (
            <Pressable
              key={section.id}
              ref={isStop ? current : undefined}
              tabIndex={isStop ? 0 : -1}
              role="button"
              aria-selected={isSelected}
              aria-label={`${section.title}, ${section.count ?? 0}`}
              onPress={() => onSelect(section.id)}
              style={webPressStyle(({ hovered, focused }) => [
                styles.row,
                (isSelected || hovered) && { backgroundColor: palette.sidebarSelectedBg },
                focused && focusRing(palette.sidebarFocusRing),
              ])}
            >
              <View style={[styles.bar, { backgroundColor: isSelected ? palette.selectionBar : 'transparent' }]} />
              <Ionicons name={section.icon} size={16} color={isSelected ? palette.accent : palette.sidebarMuted} />
              <Text style={[desktopType.row, styles.title, { color: palette.sidebarText }]}>
                {section.title}
              </Text>
              <Text style={[desktopType.rowSub, { color: palette.sidebarMuted }]}>{section.count ?? 0}</Text>
            </Pressable>
          );
        })}
      </ScrollView>
      <View style={[styles.footer, { borderTopColor: palette.sidebarBorder }]}>
        <Pressable
          role="button"
          aria-label="Lock. Shortcut: Control or Command L"
          onPress={onLock}
          style={webPressStyle(({ hovered, focused }) => [
            styles.lock,
            { borderColor: palette.sidebarBorder },
            hovered && { backgroundColor: palette.sidebarSelectedBg },
            focused && focusRing(palette.sidebarFocusRing),
          ])}
        >
          <Ionicons name="lock-closed-outline" size={15} color={palette.sidebarText} />
          <Text style={[desktopType.row, styles.lockText, { color: palette.sidebarText }]}>{DESKTOP_COPY.lockNow}</Text>
        </Pressable>
        <Pressable
          role="button"
          aria-label="Settings. Shortcut: Control or Command comma"
          onPress={onOpenSettings}
          style={webPressStyle(({ hovered, focused }) => [
            styles.settings,
            { borderColor: palette.sidebarBorder },
            hovered && { backgroundColor: palette.sidebarSelectedBg },
            focused && focusRing(palette.sidebarFocusRing),
          ])}
        >
          <Ionicons name="settings-outline" size={16} color={palette.sidebarText} />
        </Pressable>
      </View>
    </View>
  );
});

const styles = StyleSheet.create({
  sidebar: { borderRightWidth: StyleSheet.hairlineWidth },
  brand: { flexDirection: 'row', alignItems: 'center', paddingHorizontal: 16, paddingTop: 18, paddingBottom: 14 },
  brandTexts: { flex: 1, minWidth: 0, marginLeft: 10 },
  product: { fontSize: 11, lineHeight: 14, fontWeight: '600', letterSpacing: 0.6 },
  vaultName: { fontSize: 15, lineHeight: 20, fontWeight: '600' },
  list: { flex: 1 },
  // A name too long for a narrow sidebar goes on to a second line rather than losing its end.
  row: { minHeight: 32, paddingVertical: 7, flexDirection: 'row', alignItems: 'center', paddingRight: 14 },
  bar: { width: 3, height: 16, marginRight: 11 },
  title: { flex: 1, marginLeft: 10, marginRight: 6 },
  footer: {
    height: 48,
    flexDirection: 'row',
    alignItems: 'center',
    justifyContent: 'space-between',
    paddingHorizontal: 12,
    borderTopWidth: StyleSheet.hairlineWidth,
  },
  lock: { flexDirection: 'row', alignItems: 'center', height: 32, paddingHorizontal: 10, borderRadius: 8, borderWidth: 1 },
  lockText: { marginLeft: 6 },
  settings: { width: 36, height: 36, borderRadius: 8, borderWidth: 1, alignItems: 'center', justifyContent: 'center' },
});
