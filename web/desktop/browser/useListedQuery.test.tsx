import { act, render } from '@testing-library/react';

import { QUICK_LIST_MS, QUICK_RETRY_MS, useListedQuery } from './useListedQuery';

// A clock that moves only when the list below is built, by as long as building it takes.
let clock = 0;
beforeEach(() => {
  clock = 0;
  jest.spyOn(performance, 'now').mockImplementation(() => clock);
});
afterEach(() => jest.restoreAllMocks());

function Search({ query, buildMs, renders }: { query: string; buildMs: number; renders: string[][] }) {
  const listed = useListedQuery(query);
  renders.push([query, listed]);
  return <List listed={listed} buildMs={buildMs} />;
}
let lastBuilt: string | null = null;
function List({ listed, buildMs, shown = false }: { listed: string; buildMs: number; shown?: boolean }) {
  if (listed !== lastBuilt) clock += buildMs;
  lastBuilt = listed;
  return shown ? <>{listed}</> : null;
}

describe('the query the list shows', () => {
  it('goes with the typed character while lists are quick, and follows it once one was slow', () => {
    // The renders of one keystroke: while quick a single one, with nothing left behind it.
    const cases: [buildMs: number, renders: string[][]][] = [
      [QUICK_LIST_MS - 1, [['ab', 'ab']]],
      [QUICK_LIST_MS + 10, [['ab', 'a'], ['ab', 'ab']]],
    ];
    for (const [buildMs, expected] of cases) {
      lastBuilt = null;
      const renders: string[][] = [];
      const view = render(<Search query="" buildMs={buildMs} renders={renders} />);
      act(() => view.rerender(<Search query="a" buildMs={buildMs} renders={renders} />));
      renders.length = 0;
      act(() => view.rerender(<Search query="ab" buildMs={buildMs} renders={renders} />));
      expect([buildMs, renders]).toEqual([buildMs, expected]);
      view.unmount();
    }
  });

  it('tries a list with the typed character again a while after a slow one, and keeps doing so while they are quick', () => {
    lastBuilt = null;
    const renders: string[][] = [];
    const view = render(<Search query="" buildMs={QUICK_LIST_MS + 10} renders={renders} />);
    act(() => view.rerender(<Search query="a" buildMs={QUICK_LIST_MS + 10} renders={renders} />));
    // Soon after: the list follows the field.
    renders.length = 0;
    act(() => view.rerender(<Search query="ab" buildMs={1} renders={renders} />));
    expect(renders[0]).toEqual(['ab', 'a']);
    // Later, the list goes with the typed character, and stays with it while it is quick.
    clock += QUICK_RETRY_MS;
    renders.length = 0;
    act(() => view.rerender(<Search query="abc" buildMs={1} renders={renders} />));
    expect(renders[0]).toEqual(['abc', 'abc']);
    renders.length = 0;
    act(() => view.rerender(<Search query="abcd" buildMs={1} renders={renders} />));
    expect(renders).toEqual([['abcd', 'abcd']]);
    // A slow one sends it back behind the field.
    act(() => view.rerender(<Search query="abcde" buildMs={QUICK_LIST_MS + 10} renders={renders} />));
    renders.length = 0;
    act(() => view.rerender(<Search query="abcdef" buildMs={QUICK_LIST_MS + 10} renders={renders} />));
    expect(renders[0]).toEqual(['abcdef', 'abcde']);
    expect(renders.at(-1)).toEqual(['abcdef', 'abcdef']);
    view.unmount();
  });

  it('shows the new query when the lists become quick again between a keystroke and the render behind it', () => {
    // The keystroke's render finds the lists slow; by the background render the retry time is up.
    function Shown({ query }: { query: string }) {
      const listed = useListedQuery(query);
      if (query !== listed && query === 'ab') clock += QUICK_RETRY_MS;
      return <List listed={listed} buildMs={QUICK_LIST_MS + 10} shown />;
    }
    lastBuilt = null;
    const view = render(<Shown query="" />);
    act(() => view.rerender(<Shown query="a" />));
    act(() => view.rerender(<Shown query="ab" />));
    expect(view.container.textContent).toBe('ab');
    view.unmount();
  });
});
