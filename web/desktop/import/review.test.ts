import type { ImportTarget } from '../../core/backup';
import { reviewOf, type ReadyCheck, type ReviewInput } from './review';

const HOME = { id: 'v-home', name: 'Home' };
const JAN = '2026-01-10T08:00:00.000Z';
const FEB = '2026-02-10T08:00:00.000Z';
const REPLACE: ImportTarget = { kind: 'replace', vault: HOME };

function input(backupItems: number, check: Partial<ReadyCheck>, more: Partial<ReviewInput> = {}): ReviewInput {
  const full: ReadyCheck = { status: 'ready', target: REPLACE, choices: [], desktopItems: null, desktopBackupCreatedAt: null, ...check };
  return { check: full, backupItems, createdAt: FEB, vaultName: 'Family', target: full.target, details: null, word: '', ...more };
}

describe('the review', () => {
  it.each([
    // backup, copy, shrink, fewer, allowed without the word
    [7, 10, true, 0, false],
    [8, 10, false, 2, true],
    [1, 9, false, 8, true],
    [10, 10, false, 0, true],
    [12, 10, false, 0, true],
  ])('a backup of %p against a copy of %p', (backup, copy, shrink, fewer, allowed) => {
    const review = reviewOf(input(backup, { desktopItems: copy }));
    expect([review.shrink, review.fewer, review.allowed]).toEqual([shrink, fewer, allowed]);
    expect(review.countLine).toBe(`This backup has ${backup} item${backup === 1 ? '' : 's'}. Your desktop copy has ${copy}.`);
  });

  it.each([
    ['IMPORT', true],
    ['  IMPORT  ', true],
    ['import', false],
    ['IMPORTX', false],
  ])('a much smaller backup needs the word: %p', (word, allowed) => {
    expect(reviewOf(input(7, { desktopItems: 10 }, { word })).allowed).toBe(allowed);
  });

  it('refuses a replacement older than the copy, without a shrink box or fewer line', () => {
    const review = reviewOf({ ...input(2, { desktopItems: 10, desktopBackupCreatedAt: FEB }), createdAt: JAN });
    expect(review).toMatchObject({ older: true, shrink: false, fewer: 0, allowed: false, copyDate: FEB });
  });

  it('waits for a target the user chooses, and for the details of a chosen vault', () => {
    const unchosen = input(3, { target: null, choices: [HOME] }, { target: null });
    expect(reviewOf(unchosen)).toMatchObject({ allowed: false, countLine: 'This backup has 3 items.' });
    const chosen = { ...unchosen, target: REPLACE };
    expect(reviewOf(chosen)).toMatchObject({ allowed: false, desktopItems: null, countLine: 'This backup has 3 items.' });
    const withDetails = reviewOf({ ...chosen, details: { desktopItems: 4, desktopBackupCreatedAt: JAN } });
    expect(withDetails).toMatchObject({ allowed: true, fewer: 1, copyDate: JAN, countLine: 'This backup has 3 items. Your desktop copy has 4.' });
    expect(reviewOf({ ...unchosen, target: { kind: 'add' } })).toMatchObject({
      allowed: true,
      replacing: false,
      copyDate: null,
      countLine: 'This backup has 3 items. It will be added as a new vault, Family.',
    });
  });

  it('says "item" for one', () => {
    expect(reviewOf(input(1, { target: { kind: 'add' } }, { target: { kind: 'add' } })).countLine).toBe(
      'This backup has 1 item. It will be added as a new vault, Family.',
    );
  });
});
