// What the browser shows of the open vault, apart from the components: the sections with their
// counts, the visible items for a section or a search, and how the selection follows them.
import { RECORD_KINDS } from '../../core/repositories/enums';
import { CORE_SECTIONS, recordSections, searchText, sortItems, type DesktopItem, type ItemSection, type SectionId } from '../items/model';

export interface DesktopVaultData {
  /** Each section's items, sorted; a section is absent when its read failed or it has nothing. */
  items: Partial<Record<SectionId, DesktopItem[]>>;
  /** Rows that did not decrypt, by section; present only above 0. */
  failed: Partial<Record<SectionId, number>>;
}

export const EMPTY_VAULT_DATA: DesktopVaultData = { items: {}, failed: {} };

const SECTION_ORDER: readonly SectionId[] = [...CORE_SECTIONS.map((section) => section.id), ...RECORD_KINDS];

/** The core sections always, then the record kinds that hold items or failed rows. */
export function sidebarSections(data: DesktopVaultData): ItemSection[] {
  const count = (id: SectionId) => data.items[id]?.length ?? 0;
  return [
    ...CORE_SECTIONS.map((section) => ({ ...section, count: count(section.id) })),
    ...recordSections()
      .filter((section) => count(section.id) > 0 || (data.failed[section.id] ?? 0) > 0)
      .map((section) => ({ ...section, count: count(section.id) })),
  ];
}

/** Every item of the vault, sorted by title, with the lower-cased text a search looks through. */
export interface SearchIndex {
  items: DesktopItem[];
  texts: string[];
}

// Built once per load, so that a keystroke only compares texts.
export function searchIndex(data: DesktopVaultData): SearchIndex {
  const all: DesktopItem[] = [];
  for (const id of SECTION_ORDER) all.push(...(data.items[id] ?? []));
  const items = sortItems(all);
  return { items, texts: items.map((item) => searchText(item).toLowerCase()) };
}

export function isSearching(query: string): boolean {
  return query.trim() !== '';
}

/** The items whose search text holds every word of the query, in the index's order. */
export function searchResults(index: SearchIndex, query: string): DesktopItem[] {
  const pieces = query.toLowerCase().split(/\s+/).filter((piece) => piece !== '');
  if (pieces.length === 0) return index.items;
  const found: DesktopItem[] = [];
  for (let i = 0; i < index.texts.length; i++) {
    const text = index.texts[i] as string;
    if (pieces.every((piece) => text.includes(piece))) found.push(index.items[i] as DesktopItem);
  }
  return found;
}

/** The selected id while it is visible, else the first visible item's, else none. */
export function effectiveSelection(visible: readonly DesktopItem[], selectedId: string | null): string | null {
  if (selectedId !== null && visible.some((item) => item.id === selectedId)) return selectedId;
  return visible[0]?.id ?? null;
}

/** The id a step of +1 or -1 from the selection lands on; none for an empty list. */
export function steppedSelection(visible: readonly DesktopItem[], selectedId: string | null, step: 1 | -1): string | null {
  if (visible.length === 0) return null;
  const index = visible.findIndex((item) => item.id === selectedId);
  const next = index === -1 ? 0 : Math.min(visible.length - 1, Math.max(0, index + step));
  return (visible[next] as DesktopItem).id;
}

export function isOpenable(item: DesktopItem | null | undefined): boolean {
  return item?.section === 'documents' || item?.section === 'messages';
}
