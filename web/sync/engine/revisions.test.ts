import { conflictCopyId, copyKeyFor } from './plan';
import { isRev, isTooFarAhead, makeRev, MAX_CLOCK_DRIFT_MS, receive, revDevice, reviveRev, tick } from './revisions';

const ME = 'a'.repeat(32);
const PEER = 'b'.repeat(32);
const NOW = 1_760_000_000_000;
const DAY = MAX_CLOCK_DRIFT_MS;

describe('revision text', () => {
  it('writes time and counter zero-padded before the device part', () => {
    expect(makeRev(5, 7, ME)).toBe(`0000000000005-0000000007-${ME}`);
  });

  it.each([
    ['a plain revision', makeRev(NOW, 0, ME), true],
    ['a revived revision', `${makeRev(NOW, 1, ME)}_0a1b2c3d`, true],
    ['a 64-character device part', makeRev(NOW, 0, 'x'.repeat(64)), true],
    ['a 12-digit time', `${String(NOW).slice(1)}-0000000000-${ME}`, false],
    ['an 11-digit counter', `${NOW}-00000000000-${ME}`, false],
    ['a 65-character device part', makeRev(NOW, 0, 'x'.repeat(65)), false],
    ['a device part with a hyphen', makeRev(NOW, 0, 'a-b'), false],
    ['a number', 42, false],
  ])('tells %s', (_what, value, expected) => {
    expect(isRev(value)).toBe(expected);
  });

  it('names the device of a revived revision without its suffix', () => {
    expect(revDevice(`${makeRev(NOW, 1, ME)}_0a1b2c3d`)).toBe(ME);
    expect(() => revDevice('nonsense')).toThrow('not a revision');
  });
});

describe('clock', () => {
  it.each<[string, string | null, string]>([
    ['no clock', null, makeRev(NOW, 0, ME)],
    ['a clock behind now', makeRev(NOW - 5, 9, PEER), makeRev(NOW, 0, ME)],
    ['a clock a second ahead', makeRev(NOW + 1000, 4, PEER), makeRev(NOW + 1000, 5, ME)],
    ['a clock at now', makeRev(NOW, 4, ME), makeRev(NOW, 5, ME)],
    ['a clock two days ahead', makeRev(NOW + 2 * DAY, 4, ME), makeRev(NOW, 0, ME)],
  ])('ticks from %s', (_what, clock, expected) => {
    expect(tick(clock, NOW, ME)).toBe(expected);
  });

  it.each<[string, string | null, string, string]>([
    ['clock and remote at the same time a minute ahead', makeRev(NOW + 60_000, 3, ME), makeRev(NOW + 60_000, 9, PEER), makeRev(NOW + 60_000, 10, ME)],
    ['both behind now', makeRev(NOW - 10, 3, ME), makeRev(NOW - 5, 9, PEER), makeRev(NOW, 0, ME)],
    ['the clock ahead of the remote', makeRev(NOW + 500, 3, ME), makeRev(NOW + 100, 9, PEER), makeRev(NOW + 500, 4, ME)],
    ['the remote ahead of the clock', makeRev(NOW + 100, 3, ME), makeRev(NOW + 500, 9, PEER), makeRev(NOW + 500, 10, ME)],
    ['no clock', null, makeRev(NOW + 500, 2, PEER), makeRev(NOW + 500, 3, ME)],
    ['a clock from the future, which counts as none', makeRev(NOW + 2 * DAY, 3, ME), makeRev(NOW - 1, 9, PEER), makeRev(NOW, 0, ME)],
  ])('receives with %s', (_what, clock, remote, expected) => {
    expect(receive(clock, remote, NOW, ME)).toBe(expected);
  });

  it('refuses a remote revision more than a day ahead', () => {
    expect(() => receive(null, makeRev(NOW + 2 * DAY, 0, PEER), NOW, ME)).toThrow('remote clock is too far ahead');
    expect(isTooFarAhead(makeRev(NOW + DAY + 1, 0, PEER), NOW)).toBe(true);
    expect(isTooFarAhead(makeRev(NOW + DAY, 0, PEER), NOW)).toBe(false);
  });
});

describe('revival and conflict copies', () => {
  it('revives directly above the delete, the same on every device', () => {
    const deleted = makeRev(NOW, 3, PEER);
    const edited = makeRev(NOW - 100, 0, ME);
    const revived = reviveRev(deleted, edited);
    expect(revived).toMatch(new RegExp(`^${NOW}-0000000004-${ME}_[0-9a-f]{8}$`));
    expect(revived > deleted).toBe(true);
    expect(reviveRev(deleted, edited)).toBe(revived);
    expect(reviveRev(deleted, makeRev(NOW - 99, 0, ME))).not.toBe(revived);
    expect(isRev(revived)).toBe(true);
  });

  it('derives one version-8 UUID per item and losing revision', () => {
    const key = 'notes/0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9';
    const id = conflictCopyId(key, makeRev(NOW, 0, ME));
    expect(id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-8[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(conflictCopyId(key, makeRev(NOW, 0, ME))).toBe(id);
    expect(conflictCopyId(key, makeRev(NOW, 1, ME))).not.toBe(id);
    expect(copyKeyFor(key, makeRev(NOW, 0, ME))).toBe(`notes/${id}`);
    expect(() => copyKeyFor('/x', makeRev(NOW, 0, ME))).toThrow('Bad sync key');
    expect(() => copyKeyFor('passwords/x', makeRev(NOW, 0, ME))).toThrow('Bad sync key');
  });
});
