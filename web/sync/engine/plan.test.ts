import fc from 'fast-check';

import { applyPlan, conflictCopyId, copyKeyFor, effectiveBase, oneWayPlan, planMerge, type MergeEntry, type MergeStep } from './plan';
import { makeRev, reviveRev, TOMBSTONE_RETENTION_MS } from './revisions';

const A = 'a'.repeat(32);
const B = 'b'.repeat(32);
const KEY = 'notes/0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9';
const r = (ms: number, counter = 0, device = A) => makeRev(1_700_000_000_000 + ms, counter, device);

function entry(rev: string, options: { deleted?: boolean; hash?: string; id?: string } = {}): MergeEntry {
  return { id: options.id ?? KEY, rev, deleted: options.deleted ?? false, contentHash: options.hash ?? '' };
}
const view = (...entries: MergeEntry[]) => new Map(entries.map((e) => [e.id, e]));
const base = (rev?: string) => new Map(rev === undefined ? [] : [[KEY, rev]]);
const copyKey = (key: string, rev: string) => `copy:${key}:${rev}`;

describe('planMerge', () => {
  it.each<[string, MergeEntry | null, MergeEntry | null, string | undefined, MergeStep[]]>([
    ['equal revisions with other content', entry(r(5), { hash: 'x' }), entry(r(5), { deleted: true }), undefined, []],
    ['only local', entry(r(5)), null, undefined, [{ type: 'push', id: KEY, reason: 'only local' }]],
    ['only remote', null, entry(r(5)), r(9), [{ type: 'pull', id: KEY, reason: 'only remote' }]],
    ['neither changed since the base', entry(r(3)), entry(r(4)), r(5), []],
    ['only the remote changed', entry(r(5)), entry(r(7)), r(5), [{ type: 'pull', id: KEY, reason: 'remote changed' }]],
    ['only the local side changed', entry(r(7)), entry(r(5)), r(5), [{ type: 'push', id: KEY, reason: 'local changed' }]],
    ['both deleted, remote later', entry(r(6), { deleted: true }), entry(r(7), { deleted: true }), r(5), [{ type: 'pull', id: KEY, reason: 'both deleted' }]],
    ['both deleted, local later', entry(r(8), { deleted: true }), entry(r(7), { deleted: true }), r(5), [{ type: 'push', id: KEY, reason: 'both deleted' }]],
    ['a remote edit after a local delete', entry(r(6), { deleted: true }), entry(r(7)), r(5), [{ type: 'pull', id: KEY, reason: 'edit beats delete' }]],
    ['a local edit after a remote delete', entry(r(8)), entry(r(7), { deleted: true }), r(5), [{ type: 'push', id: KEY, reason: 'edit beats delete' }]],
    [
      'a remote edit before a local delete',
      entry(r(8), { deleted: true }),
      entry(r(7, 0, B)),
      r(5),
      [{ type: 'revive', id: KEY, from: 'remote', rev: reviveRev(r(8), r(7, 0, B)) }],
    ],
    ['equal content, remote later', entry(r(6), { hash: 'h' }), entry(r(7), { hash: 'h' }), r(5), [{ type: 'pull', id: KEY, reason: 'same content' }]],
    [
      'a conflict the local side wins',
      entry(r(8), { hash: 'x' }),
      entry(r(7), { hash: 'y' }),
      r(5),
      [{ type: 'conflict', id: KEY, winner: 'local', copyId: copyKey(KEY, r(7)), copyFrom: 'remote' }],
    ],
    [
      'a conflict without a base',
      entry(r(6), { hash: 'x' }),
      entry(r(7), { hash: 'y' }),
      undefined,
      [{ type: 'conflict', id: KEY, winner: 'remote', copyId: copyKey(KEY, r(6)), copyFrom: 'local' }],
    ],
  ])('%s', async (_what, local, remote, agreed, steps) => {
    const plan = await planMerge(local ? view(local) : view(), remote ? view(remote) : view(), base(agreed), copyKey);
    expect(plan).toEqual(steps);
  });

  it('names the copy by the item and the losing revision, of the same kind', async () => {
    const local = view(entry(r(8), { hash: 'x' }));
    const remote = view(entry(r(7), { hash: 'y' }));
    expect(await planMerge(local, remote, base(r(5)), copyKeyFor)).toEqual([
      { type: 'conflict', id: KEY, winner: 'local', copyId: `notes/${conflictCopyId(KEY, r(7))}`, copyFrom: 'remote' },
    ]);
  });

  it('plans a peer away longer than tombstones are kept from an empty base', async () => {
    const now = Date.UTC(2026, 0, 1);
    const away = effectiveBase(base(r(5)), now - TOMBSTONE_RETENTION_MS - 1, now, TOMBSTONE_RETENTION_MS);
    const recent = effectiveBase(base(r(5)), now - TOMBSTONE_RETENTION_MS, now, TOMBSTONE_RETENTION_MS);
    const local = view(entry(r(9), { deleted: true }));
    const remote = view(entry(r(5)));
    expect(await planMerge(local, remote, recent)).toEqual([{ type: 'push', id: KEY, reason: 'local changed' }]);
    expect(await planMerge(local, remote, away)).toEqual([{ type: 'revive', id: KEY, from: 'remote', rev: reviveRev(r(9), r(5)) }]);
  });
});

describe('one way', () => {
  const lagging = [
    ['an edit', entry(r(9, 0, B), { hash: 'new' }), entry(r(5), { hash: 'old' })],
    ['a delete', entry(r(9, 0, B), { deleted: true }), entry(r(5), { hash: 'old' })],
  ] as const;

  it.each(lagging)('keeps %s taken from another device when a lagging peer still shows the agreed revision', async (_what, local, remote) => {
    const twoWay = await planMerge(view(local), view(remote), base(r(5)));
    expect(twoWay).toEqual([{ type: 'push', id: KEY, reason: 'local changed' }]);
    expect(await oneWayPlan(twoWay, view(local), view(remote))).toEqual([]);
  });

  it("takes the peer's older version over a revision this side stamped itself when sync was turned on", async () => {
    const own = 'c'.repeat(32);
    const local = entry(r(9, 0, own), { hash: 'restored' });
    const remote = entry(r(5), { hash: 'phone' });
    const twoWay = await planMerge(view(local), view(remote), new Map());
    expect(await oneWayPlan(twoWay, view(local), view(remote), own)).toEqual([{ type: 'pull', id: KEY, reason: 'peer wins' }]);
    expect(await oneWayPlan(twoWay, view(local), view(remote), B)).toEqual([]);
  });

  it('turns pushes, conflicts and local revivals into pulls, keeps local-only items and makes no copy', async () => {
    const keys = ['notes/1', 'notes/2', 'notes/3', 'notes/4', 'notes/5'];
    const local = view(
      entry(r(5), { id: keys[0] }),
      entry(r(6), { id: keys[1], hash: 'x' }),
      entry(r(6, 0, B), { id: keys[2] }),
      entry(r(6), { id: keys[3], deleted: true }),
    );
    const remote = view(entry(r(7), { id: keys[1], hash: 'y' }), entry(r(7), { id: keys[2], deleted: true }), entry(r(7), { id: keys[3] }), entry(r(1), { id: keys[4] }));
    const steps = await oneWayPlan(await planMerge(local, remote, new Map()), local, remote);
    expect(steps).toEqual([
      { type: 'pull', id: keys[1], reason: 'peer wins' },
      { type: 'pull', id: keys[2], reason: 'peer wins' },
      { type: 'pull', id: keys[3], reason: 'edit beats delete' },
      { type: 'pull', id: keys[4], reason: 'only remote' },
    ]);
  });
});

// Versions of items: a revision always stands for the same content, as on real devices.
const versionArb = fc.record({
  ms: fc.integer({ min: 0, max: 12 }),
  counter: fc.integer({ min: 0, max: 2 }),
  device: fc.constantFrom(A, B),
  deleted: fc.boolean(),
  hash: fc.constantFrom('h1', 'h2', 'h3'),
});
const itemArb = fc.record({
  versions: fc.array(versionArb, { minLength: 1, maxLength: 4 }),
  local: fc.option(fc.nat(3)),
  remote: fc.option(fc.nat(3)),
  base: fc.option(fc.nat(3)),
});
const scenarioArb = fc.array(itemArb, { minLength: 1, maxLength: 8 }).map((items) => {
  const local = new Map<string, MergeEntry>();
  const remote = new Map<string, MergeEntry>();
  const agreed = new Map<string, string>();
  items.forEach((item, i) => {
    const id = `notes/00000000-0000-4000-8000-${String(i).padStart(12, '0')}`;
    const byRev = new Map<string, MergeEntry>();
    for (const v of item.versions) {
      const rev = r(v.ms, v.counter, v.device);
      if (!byRev.has(rev)) byRev.set(rev, { id, rev, deleted: v.deleted, contentHash: v.deleted ? '' : v.hash });
    }
    const versions = [...byRev.values()];
    const pick = (index: number | null) => (index === null ? undefined : versions[index % versions.length]);
    const l = pick(item.local);
    const rm = pick(item.remote);
    const b = pick(item.base);
    if (l) local.set(id, l);
    if (rm) remote.set(id, rm);
    // A base is a revision both sides held once; neither side's revision falls below it.
    if (b && (!l || l.rev >= b.rev) && (!rm || rm.rev >= b.rev)) agreed.set(id, b.rev);
  });
  return { local, remote, agreed };
});

const sorted = (m: Map<string, MergeEntry>) => [...m.entries()].sort(([a], [b]) => (a < b ? -1 : 1));

describe('plans as properties', () => {
  it('two ways: applying the plan leaves both sides with the same view', async () => {
    await fc.assert(
      fc.asyncProperty(scenarioArb, async ({ local, remote, agreed }) => {
        const result = applyPlan(local, remote, await planMerge(local, remote, agreed));
        expect(sorted(result.local)).toEqual(sorted(result.remote));
      }),
      { numRuns: 400 },
    );
  });

  it('one way: the peer gets nothing and this side never goes back to an older revision', async () => {
    await fc.assert(
      fc.asyncProperty(scenarioArb, async ({ local, remote, agreed }) => {
        const steps = await oneWayPlan(await planMerge(local, remote, agreed), local, remote);
        for (const step of steps) expect(step.type === 'pull' || (step.type === 'revive' && step.from === 'remote')).toBe(true);
        const result = applyPlan(local, remote, steps);
        const revived = new Set(steps.filter((s) => s.type === 'revive').map((s) => s.id));
        expect([...result.remote.keys()].sort()).toEqual([...remote.keys()].sort());
        for (const [key, before] of remote) {
          const after = result.remote.get(key) as MergeEntry;
          expect({ ...after, rev: revived.has(key) ? before.rev : after.rev }).toEqual(before);
        }
        for (const [key, before] of local) expect((result.local.get(key) as MergeEntry).rev >= before.rev).toBe(true);
      }),
      { numRuns: 400 },
    );
  });
});
