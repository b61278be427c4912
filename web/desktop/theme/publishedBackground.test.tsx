import { renderHook } from '@testing-library/react';

import { publishBackground, usePublishedBackground } from './publishedBackground';

const metas = () => [...document.head.querySelectorAll<HTMLMetaElement>('meta[name="theme-color"]')].map((m) => m.content);

describe('publishedBackground', () => {
  afterEach(() => document.head.querySelectorAll('meta[name="theme-color"]').forEach((m) => m.remove()));

  it('keeps one theme-colour element and updates it in place', () => {
    publishBackground('#0F1420');
    publishBackground('#F8F6F1');
    expect(metas()).toEqual(['#F8F6F1']);
  });

  it('publishes nothing until the colour is known, then follows it', () => {
    const { rerender } = renderHook(({ color }: { color: string | null }) => usePublishedBackground(color), {
      initialProps: { color: null as string | null },
    });
    expect(metas()).toEqual([]);
    rerender({ color: '#0F1420' });
    expect(metas()).toEqual(['#0F1420']);
    rerender({ color: null });
    expect(metas()).toEqual(['#0F1420']);
  });
});
