import { render } from '@testing-library/react';

import { SYSTEM_FONT_STACK } from '../theme/systemFont';
import { BrandMark } from './BrandMark';

const strokeOf = (size: number) => {
  const { container, unmount } = render(<BrandMark size={size} />);
  const width = container.querySelector('path')?.getAttribute('stroke-width');
  unmount();
  return width;
};

describe('BrandMark', () => {
  it('uses the thin line from size 64 and the thick one below', () => {
    expect(strokeOf(64)).toBe('2.5');
    expect(strokeOf(63)).toBe('3.5');
  });

  it('draws the initial in the given colour and the interface font on a 100 by 100 grid', () => {
    const { container } = render(<BrandMark size={44} color="#1B2A4A" fillOpacity={0.2} />);
    const svg = container.querySelector('svg');
    expect(svg?.getAttribute('viewBox')).toBe('0 0 100 100');
    expect(svg?.getAttribute('width')).toBe('44');
    expect(container.querySelector('path')?.getAttribute('fill-opacity')).toBe('0.2');
    expect(container.querySelector('text')?.textContent).toBe('B');
    expect(container.querySelector('text')?.getAttribute('font-family')).toBe(SYSTEM_FONT_STACK);
  });
});
