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

/** What one search found: its words, and the items holding all of them with their places in the index. */
export interface SearchHits {
  index: SearchIndex;
  words: readonly string[];
  positions: readonly number[];
  items: readonly DesktopItem[];
}

function searchWords(query: string): string[] {
  return query.toLowerCase().split(/\s+/).filter((word) => word !== '');
}

/**
 * The items whose search text holds every word of the query, in the index's order. An earlier
 * search of the same index whose every word lies within a word of this query already holds all
 * that can match, so only its hits are looked through; and when nothing drops out, its list is
 * given back as it was, so that the screen sees no change.
 */
// Whether everything the query can match lies among an earlier search's hits.
function holds(earlier: SearchHits | null | undefined, index: SearchIndex, words: readonly string[]): earlier is SearchHits {
  return !!earlier && earlier.index === index && earlier.words.every((old) => words.some((word) => word.includes(old)));
}

export function searchHits(index: SearchIndex, query: string, earlier?: SearchHits | null): SearchHits {
  const words = searchWords(query);
  const narrows = holds(earlier, index, words);
  const candidates = narrows ? earlier.positions : null;
  const count = candidates ? candidates.length : index.texts.length;
  const positions: number[] = [];
  for (let c = 0; c < count; c++) {
    const at = candidates ? (candidates[c] as number) : c;
    const text = index.texts[at] as string;
    let all = true;
    for (let w = 0; w < words.length && all; w++) all = text.includes(words[w] as string);
    if (all) positions.push(at);
  }
  if (narrows && positions.length === count) return { index, words, positions: earlier.positions, items: earlier.items };
  return { index, words, positions, items: positions.map((at) => index.items[at] as DesktopItem) };
}

/** The last searches of one index, newest first. */
export interface SearchMemory {
  recent: SearchHits[];
}

const REMEMBERED_SEARCHES = 8;
const sameWords = (a: readonly string[], b: readonly string[]) => a.length === b.length && a.every((word) => b.includes(word)) && b.every((word) => a.includes(word));

/**
 * searchHits, remembering the last few searches: a query whose words were searched a moment ago
 * (a character typed and taken back) gets that search's hits as they were, without looking again,
 * and any other looks only through the smallest remembered search that holds all it can match.
 */
export function rememberedSearchHits(memory: SearchMemory, index: SearchIndex, query: string): SearchHits {
  const words = searchWords(query);
  const recent = memory.recent.filter((hits) => hits.index === index);
  let found = recent.find((hits) => sameWords(hits.words, words));
  if (!found) {
    let smallest: SearchHits | null = null;
    for (const hits of recent) if (holds(hits, index, words) && (!smallest || hits.positions.length < smallest.positions.length)) smallest = hits;
    found = searchHits(index, query, smallest);
  }
  memory.recent = [found, ...recent.filter((hits) => hits !== found)].slice(0, REMEMBERED_SEARCHES);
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

export interface PaneWidths {
  sidebar: number;
  list: number;
}

/** The details pane keeps at least this much; below it its title would break a letter a line. */
export const DETAILS_MIN_WIDTH = 300;

/** The widths the sidebar and the list get in a row of the given width: as chosen while the
 * details pane keeps its minimum, else the list shrinks first and then the sidebar, each no
 * further than its own minimum. Before the row is measured (0) the chosen widths stand. */
export function fittedPaneWidths(chosen: PaneWidths, minimum: PaneWidths, available: number): PaneWidths {
  if (available <= 0) return chosen;
  let excess = chosen.sidebar + chosen.list + DETAILS_MIN_WIDTH - available;
  if (excess <= 0) return chosen;
  const list = Math.max(Math.min(minimum.list, chosen.list), chosen.list - excess);
  excess -= chosen.list - list;
  const sidebar = Math.max(Math.min(minimum.sidebar, chosen.sidebar), chosen.sidebar - Math.max(0, excess));
  return { sidebar, list };
}
