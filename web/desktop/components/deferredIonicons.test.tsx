import IconSet from '@expo/vector-icons/build/Ionicons';
import { act, cleanup, render } from '@testing-library/react';
import { setImmediate as nextTurn } from 'node:timers';

import Ionicons, { iconSetReady } from './deferredIonicons';

const glyph = (name: keyof typeof IconSet.glyphMap) => String.fromCodePoint(Number(IconSet.glyphMap[name]));
const tableOf = (icons: unknown) => (icons as { glyphMap: Record<string, number> }).glyphMap;

afterEach(cleanup);

// One page's life: the icon set arrives once and stays, so the steps run in order in one test.
it('draws nothing until the icon set is here, then its glyphs, and later icons at once', async () => {
  expect(tableOf(Ionicons)).toEqual({});
  const first = render(<Ionicons name="lock-open-outline" size={20} />);
  expect(first.container.textContent).toBe('');

  await act(() => iconSetReady());
  // The set's own component then waits a turn for its font.
  await act(() => new Promise<void>((resolve) => nextTurn(resolve)));
  expect(first.container.textContent).toBe(glyph('lock-open-outline'));
  expect(tableOf(Ionicons)['key-outline']).toBe(IconSet.glyphMap['key-outline']);

  const later = render(<Ionicons name="key-outline" size={14} />);
  await act(() => new Promise<void>((resolve) => nextTurn(resolve)));
  expect(later.container.textContent).toBe(glyph('key-outline'));
});
