import { act, cleanup, fireEvent, render } from '@testing-library/react';

import type { DesktopItem } from '../items/model';
import { ThemeProvider } from '../theme/ThemeProvider';
import { centredOffset, ItemList, rowsInView, type ItemListProps } from './ItemList';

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

const item = (id: string, title: string, subtitle = ''): DesktopItem =>
  ({ id, section: 'notes', title, subtitle, updatedAt: '2025-01-01T00:00:00Z', data: {} }) as unknown as DesktopItem;
const ITEMS = [item('a', 'Bank', 'ann'), item('b', 'Mail'), item('c', 'Pension', '88-1')];

function list(props: Partial<ItemListProps> = {}) {
  const calls: string[] = [];
  const all: ItemListProps = {
    title: 'Notes',
    items: ITEMS,
    selectedId: 'a',
    onSelect: (id) => calls.push(`select ${id}`),
    onOpen: (id) => calls.push(`open ${id}`),
    query: '',
    onQueryChange: () => {},
    showSectionIcons: false,
    failedCount: 0,
    loading: false,
    width: 340,
    ...props,
  };
  render(
    <ThemeProvider>
      <ItemList {...all} />
    </ThemeProvider>,
  );
  return calls;
}
// The test DOM has no PointerEvent; a mouse event of the pointer type carries the button all the same.
const pointer = (type: 'pointerdown' | 'pointerup', target: Element, button = 0) => fireEvent(target, new MouseEvent(type, { bubbles: true, button }));
const row = (title: string) => document.querySelector(`[data-desktop-list] [role="list"] [aria-label^="${title}"]`) as HTMLElement;

describe('the rows of the item list on screen', () => {
  afterEach(() => {
    cleanup();
    jest.useRealTimers();
  });

  it('labels each row, marks the selected one as the only Tab stop, and shows section icons only when asked', () => {
    list();
    const rows = [...document.querySelectorAll('[data-desktop-list] [role="list"] [role="button"]')];
    expect(rows.map((r) => [r.getAttribute('aria-label'), r.getAttribute('aria-selected'), r.getAttribute('tabindex')])).toEqual([
      ['Bank, ann', 'true', '0'],
      ['Mail', 'false', '-1'],
      ['Pension, 88-1', 'false', '-1'],
    ]);
    expect(rows.map((r) => r.textContent)).toEqual(['Bankann', 'Mail', 'Pension88-1']);
    cleanup();
    list({ showSectionIcons: true });
    expect(row('Mail').textContent).toMatch(/^[\uE000-\uF8FF]Mail$/);
  });

  it('selects on a click, opens on a held press without selecting, and selects on Enter or Space from a focused row', () => {
    jest.useFakeTimers();
    const cases: [what: string, act: () => void, calls: string[]][] = [
      ['click', () => fireEvent.click(row('Mail')), ['select b']],
      ['click on the subtitle', () => fireEvent.click(row('Pension').lastChild as Element), ['select c']],
      ['Alt and click', () => fireEvent.click(row('Mail'), { altKey: true }), []],
      [
        'press held half a second',
        () => {
          pointer('pointerdown', row('Pension'));
          act(() => jest.advanceTimersByTime(500));
          pointer('pointerup', row('Pension'));
          fireEvent.click(row('Pension'));
        },
        ['open c'],
      ],
      [
        'press let go sooner',
        () => {
          pointer('pointerdown', row('Pension'));
          act(() => jest.advanceTimersByTime(400));
          pointer('pointerup', row('Pension'));
          fireEvent.click(row('Pension'));
          act(() => jest.advanceTimersByTime(1000));
        },
        ['select c'],
      ],
      [
        'press let go outside the list',
        () => {
          pointer('pointerdown', row('Pension'));
          act(() => jest.advanceTimersByTime(400));
          pointer('pointerup', document.body);
          act(() => jest.advanceTimersByTime(1000));
        },
        [],
      ],
      [
        'press that drags over the title to select it',
        () => {
          pointer('pointerdown', row('Pension'));
          const range = document.createRange();
          range.selectNodeContents(row('Pension').firstChild as Node);
          getSelection()?.addRange(range);
          fireEvent(document, new Event('selectionchange'));
          act(() => jest.advanceTimersByTime(1000));
          pointer('pointerup', row('Pension'));
          fireEvent.click(row('Pension'));
          getSelection()?.removeAllRanges();
        },
        [],
      ],
      [
        'right button held',
        () => {
          pointer('pointerdown', row('Pension'), 2);
          act(() => jest.advanceTimersByTime(1000));
        },
        [],
      ],
      [
        'Enter',
        () => {
          fireEvent.keyDown(row('Mail'), { key: 'Enter' });
          fireEvent.keyUp(row('Mail'), { key: 'Enter' });
        },
        ['select b'],
      ],
      [
        'Space',
        () => {
          const down = fireEvent.keyDown(row('Mail'), { key: ' ' });
          expect(down).toBe(false);
          fireEvent.keyUp(row('Mail'), { key: ' ' });
        },
        ['select b'],
      ],
      [
        'a key that comes up on another row',
        () => {
          fireEvent.keyDown(row('Mail'), { key: 'Enter' });
          fireEvent.keyUp(row('Bank'), { key: 'Enter' });
        },
        [],
      ],
      [
        'another key',
        () => {
          fireEvent.keyDown(row('Mail'), { key: 'a' });
          fireEvent.keyUp(row('Mail'), { key: 'a' });
        },
        [],
      ],
    ];
    for (const [what, run, expected] of cases) {
      const calls = list();
      run();
      expect([what, calls]).toEqual([what, expected]);
      cleanup();
    }
  });
});
