import { renderHook } from '@testing-library/react';
import type { ReactNode } from 'react';

import { beginHandOver, endHandOver, FirstTreeContext } from '../../core/handOver';
import { publishBackground, publishHeldBackground, usePublishedBackground } from './publishedBackground';

const metas = () => [...document.head.querySelectorAll<HTMLMetaElement>('meta[name="theme-color"]')].map((m) => m.content);

describe('publishedBackground', () => {
  afterEach(() => {
    endHandOver();
    document.head.querySelectorAll('meta[name="theme-color"]').forEach((m) => m.remove());
  });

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

  it("holds back the colour of the router's tree while it is out of sight, until it takes over", () => {
    const firstTree = ({ children }: { children: ReactNode }) => <FirstTreeContext.Provider value={true}>{children}</FirstTreeContext.Provider>;
    beginHandOver();
    renderHook(() => usePublishedBackground('#F8F6F1'), { wrapper: firstTree });
    const router = renderHook(({ color }: { color: string }) => usePublishedBackground(color), { initialProps: { color: '#1B2A4A' } });
    router.rerender({ color: '#0F1420' });
    expect(metas()).toEqual(['#F8F6F1']);
    endHandOver();
    publishHeldBackground();
    expect(metas()).toEqual(['#0F1420']);
    // Once shown, it publishes as any tree does; nothing is left held back.
    router.rerender({ color: '#1B2A4A' });
    publishHeldBackground();
    expect(metas()).toEqual(['#1B2A4A']);
  });
});
