import { credentialItem, matchesQuery, noteItem, recordItem, sortItems } from '../items/model';
import { effectiveSelection, searchIndex, searchResults, sidebarSections, steppedSelection, type DesktopVaultData } from './model';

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
      expect(searchResults(index, query)).toEqual(index.items.filter((item) => matchesQuery(item, query)));
    }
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
