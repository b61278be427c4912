import { centredOffset, rowsInView } from './ItemList';

describe('the rows of the item list', () => {
  it('builds the rows in view and four beyond each edge, and the first 30 before it has a height', () => {
    const cases: [offset: number, height: number, count: number, first: number, last: number][] = [
      [0, 0, 10_000, 0, 30],
      [0, 0, 7, 0, 7],
      [0, 320, 10_000, 0, 14],
      [3200, 320, 10_000, 96, 114],
      [3216, 320, 10_000, 96, 115],
      // Beyond the end, as after the list shrank under a scrolled view: the last rows.
      [320_000, 320, 100, 86, 100],
      [320_000, 320, 5, 0, 5],
    ];
    for (const [offset, height, count, first, last] of cases) {
      expect([offset, height, count, rowsInView(offset, height, count)]).toEqual([offset, height, count, { first, last }]);
    }
  });

  it('centres a row in the view, but never scrolls above the first or below the last', () => {
    const cases: [index: number, height: number, count: number, offset: number][] = [
      [50, 320, 100, 1456],
      [51, 321, 100, 1488],
      [2, 320, 100, 0],
      [99, 320, 100, 2880],
      [3, 320, 5, 0],
    ];
    for (const [index, height, count, offset] of cases) {
      expect([index, height, count, centredOffset(index, height, count)]).toEqual([index, height, count, offset]);
    }
  });
});
