import {
  PSL_COMMIT,
  PSL_EXCEPTION_RULE_COUNT,
  PSL_NORMAL_RULE_COUNT,
  PSL_RULE_COUNT,
  PSL_RULES,
  PSL_VERSION,
  PSL_WILDCARD_RULE_COUNT,
} from './publicSuffixData';

// The packed table is generated; these checks catch a table that was edited by hand or packed wrongly.
describe('the embedded Public Suffix List', () => {
  const lines = PSL_RULES.split('\n').map((line) => {
    const colon = line.indexOf(':');
    return { parent: line.slice(0, colon), items: line.slice(colon + 1).split(',') };
  });

  it('names the list it was made from', () => {
    expect(PSL_VERSION).toBe('2026-08-19_19-18-36_UTC');
    expect(PSL_COMMIT).toBe('e8c9a2b2b2856b6449999dd0ec0d118f364ed0cd');
  });

  it('holds every rule of that list', () => {
    const items = lines.flatMap((line) => line.items);
    const wildcards = items.filter((item) => item === '*').length;
    const exceptions = items.filter((item) => item.startsWith('!')).length;
    expect([PSL_RULE_COUNT, PSL_NORMAL_RULE_COUNT, PSL_WILDCARD_RULE_COUNT, PSL_EXCEPTION_RULE_COUNT]).toEqual([
      10248, 9957, 283, 8,
    ]);
    expect(items).toHaveLength(PSL_RULE_COUNT);
    expect(wildcards).toBe(PSL_WILDCARD_RULE_COUNT);
    expect(exceptions).toBe(PSL_EXCEPTION_RULE_COUNT);
    expect(lines[0]).toMatchObject({ parent: '' });
    expect(lines[0]?.items).toHaveLength(1441);
  });

  it('is sorted by character code, without duplicates, in lower-case ASCII labels', () => {
    const sorted = (list: string[]) => list.every((value, i) => i === 0 || (list[i - 1] as string) < value);
    expect(sorted(lines.map((line) => line.parent))).toBe(true);
    for (const { parent, items } of lines) {
      expect(sorted(items)).toBe(true);
      if (parent) expect(parent.split('.').every((l) => /^[a-z0-9_-]{1,63}$/.test(l))).toBe(true);
      expect(items.every((item) => /^(\*|!?[a-z0-9_-]{1,63})$/.test(item))).toBe(true);
    }
  });
});
