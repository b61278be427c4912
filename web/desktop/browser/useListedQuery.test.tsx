import { act, render } from '@testing-library/react';

import { QUICK_LIST_MS, useListedQuery } from './useListedQuery';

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
function List({ listed, buildMs }: { listed: string; buildMs: number }) {
  if (listed !== lastBuilt) clock += buildMs;
  lastBuilt = listed;
  return null;
}

describe('the query the list shows', () => {
  it('goes with the typed character while lists are quick, and follows it once one was slow', () => {
    const cases: [buildMs: number, firstRender: string[]][] = [
      [QUICK_LIST_MS - 1, ['ab', 'ab']],
      [QUICK_LIST_MS + 10, ['ab', 'a']],
    ];
    for (const [buildMs, firstRender] of cases) {
      lastBuilt = null;
      const renders: string[][] = [];
      const view = render(<Search query="" buildMs={buildMs} renders={renders} />);
      act(() => view.rerender(<Search query="a" buildMs={buildMs} renders={renders} />));
      renders.length = 0;
      act(() => view.rerender(<Search query="ab" buildMs={buildMs} renders={renders} />));
      expect([buildMs, renders[0]]).toEqual([buildMs, firstRender]);
      // Either way the list ends on the query.
      expect(renders.at(-1)).toEqual(['ab', 'ab']);
      view.unmount();
    }
  });
});
