import { credentialItem, matchesQuery, noteItem, recordItem, sortItems } from '../items/model';
import {
  effectiveSelection,
  fittedPaneWidths,
  rememberedSearchHits,
  searchHits,
  searchIndex,
  sidebarSections,
  steppedSelection,
  type DesktopVaultData,
  type SearchHits,
  type SearchMemory,
} from './model';

const AT = '2026-01-01T00:00:00.000Z';
const base = { vaultId: 'v', createdAt: AT, updatedAt: AT };
const bank = credentialItem({ ...base, id: 'c1', label: 'Bank', category: 'finance', username: 'ann', password: 'hunter2', notes: 'VISA debit' });
const mail = credentialItem({ ...base, id: 'c2', label: 'Élan mail', category: 'email', url: 'https://mail.example.org' });
const note = noteItem({ ...base, id: 'n1', title: 'visa letter', body: 'From the  bank\nsecond line' });
const seed = recordItem({ ...base, id: 'r1', kind: 'seed_phrase', label: 'Wallet', data: { words: 'bank visa abandon' } });

const data: DesktopVaultData = {
  items: { passwords: sortItems([bank, mail]), notes: [note], documents: [], seed_phrase: [seed] },
  failed: { pet_care: 2 },
};

describe('the browser model', () => {
  it('searches exactly as the item model matches, over every section in title order', () => {
    const index = searchIndex(data);
    expect(index.items.map((item) => item.title)).toEqual(['Bank', 'Élan mail', 'visa letter', 'Wallet']);
    for (const query of ['', '   ', 'bank  visa', 'BANK', 'elan', 'élan', 'hunter2', 'abandon', 'mail.example', 'the  bank', 'second\tline', 'x']) {
      expect(searchHits(index, query).items).toEqual(index.items.filter((item) => matchesQuery(item, query)));
    }
  });

  it('finds the same items when a search starts from the one before it, typed forwards, back or changed', () => {
    const index = searchIndex(data);
    const chains = [
      ['b', 'ba', 'ban', 'bank', 'bank ', 'bank v', 'bank vi', 'bank visa'],
      ['bank visa', 'bank vis', 'bank', 'ban', 'b', ''],
      ['visa', 'bank visa', 'visa', 'isa', 'l', 'le', 'lle', 'elan', 'élan'],
      ['a', 'a b', 'ab', 'b a', 'x', 'xa', 'a'],
      ['second', 'second\tline', 'line second', 'second  linex'],
    ];
    for (const chain of chains) {
      let earlier: SearchHits | null = null;
      const memory: SearchMemory = { recent: [] };
      for (const query of chain) {
        const hits: SearchHits = searchHits(index, query, earlier);
        expect([query, hits.items]).toEqual([query, searchHits(index, query).items]);
        expect([query, rememberedSearchHits(memory, index, query).items]).toEqual([query, hits.items]);
        earlier = hits;
      }
    }
  });

  it('answers a query searched a moment ago with its earlier list, but never one of another index', () => {
    const index = searchIndex(data);
    const memory: SearchMemory = { recent: [] };
    const b = rememberedSearchHits(memory, index, 'b');
    const ba = rememberedSearchHits(memory, index, 'ba');
    expect(rememberedSearchHits(memory, index, ' b ')).toBe(b);
    expect(rememberedSearchHits(memory, index, 'visa bank').items.map((item) => item.id)).toEqual(['c1', 'n1']);
    expect(rememberedSearchHits(memory, index, 'bank  visa').items.map((item) => item.id)).toEqual(['c1', 'n1']);
    expect(rememberedSearchHits(memory, index, 'ba')).toBe(ba);
    // Only the last few are kept.
    for (const query of ['c', 'd', 'e', 'f', 'g', 'h', 'i', 'j']) rememberedSearchHits(memory, index, query);
    expect(rememberedSearchHits(memory, index, 'b')).not.toBe(b);
    const other = searchIndex({ items: { passwords: [mail] }, failed: {} });
    expect(rememberedSearchHits(memory, other, 'b').items).toEqual([]);
    expect(rememberedSearchHits(memory, other, 'mail').items.map((item) => item.id)).toEqual(['c2']);
  });

  it('gives back the same list when a keystroke drops nothing, and never reuses another index', () => {
    const index = searchIndex(data);
    const bank = searchHits(index, 'bank');
    expect(searchHits(index, 'bank ', bank).items).toBe(bank.items);
    expect(searchHits(index, 'bank v', bank).items).toBe(bank.items);
    expect(searchHits(index, 'bank deb', bank).items.map((item) => item.id)).toEqual(['c1']);
    const other = searchIndex({ items: { passwords: [mail] }, failed: {} });
    expect(searchHits(other, 'mail', searchHits(index, 'ma')).items.map((item) => item.id)).toEqual(['c2']);
    expect(searchHits(other, 'bank', bank).items).toEqual([]);
  });

  it('lists the core sections always and a record kind with items or failed rows', () => {
    expect(sidebarSections(data).map((section) => `${section.id}:${section.count}`)).toEqual([
      'passwords:2', 'documents:0', 'notes:1', 'messages:0', 'emergency:0', 'seed_phrase:1', 'pet_care:0',
    ]);
  });

  it('keeps a visible selection, else takes the first item, and steps within the ends', () => {
    const visible = data.items.passwords ?? [];
    expect(effectiveSelection(visible, 'c2')).toBe('c2');
    expect(effectiveSelection(visible, 'n1')).toBe('c1');
    expect(effectiveSelection([], 'c1')).toBeNull();
    expect(steppedSelection(visible, null, 1)).toBe('c1');
    expect(steppedSelection(visible, 'c1', -1)).toBe('c1');
    expect(steppedSelection(visible, 'c1', 1)).toBe('c2');
    expect(steppedSelection(visible, 'c2', 1)).toBe('c2');
    expect(steppedSelection([], 'c2', 1)).toBeNull();
  });
});

describe('fittedPaneWidths', () => {
  const chosen = { sidebar: 232, list: 340 };
  const minimum = { sidebar: 180, list: 260 };
  it.each([
    ['a wide window keeps the chosen widths', 1200, { sidebar: 232, list: 340 }],
    ['before the row is measured', 0, { sidebar: 232, list: 340 }],
    ['800 wide: the list gives way first', 800, { sidebar: 232, list: 268 }],
    ['760 wide: the list at its minimum, then the sidebar', 760, { sidebar: 200, list: 260 }],
    ['narrower than all three minimums: both at their minimum', 600, { sidebar: 180, list: 260 }],
  ])('%s', (_case, available, expected) => {
    expect(fittedPaneWidths(chosen, minimum, available)).toEqual(expected);
  });
});
