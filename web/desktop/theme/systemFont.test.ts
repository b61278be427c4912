import createDesktopDOMStyle, { SYSTEM_FONT_STACK } from './systemFont';

describe('the desktop style compiler', () => {
  it.each([
    ['the family "System"', { fontFamily: 'System' }, { fontFamily: SYSTEM_FONT_STACK }],
    ['"System" inside a stack', { fontFamily: 'Brand, System' }, { fontFamily: `Brand, ${SYSTEM_FONT_STACK}` }],
    ['the shorthand react-native-web gives text and fields', { font: '14px System' }, { font: `14px ${SYSTEM_FONT_STACK}` }],
    ['a named family', { fontFamily: '"DejaVu Sans Mono", monospace' }, { fontFamily: '"DejaVu Sans Mono", monospace' }],
    ['a family that only contains the word', { fontFamily: 'SystemX' }, { fontFamily: 'SystemX' }],
  ])('reads %s as the desktop interface font, and nothing else', (_, style, expected) => {
    expect(createDesktopDOMStyle(style)).toMatchObject(expected);
  });

  it('compiles everything else as react-native-web does', () => {
    expect(createDesktopDOMStyle({ fontFamily: 'monospace', marginHorizontal: 4, flex: 1 })).toEqual({
      fontFamily: 'monospace,monospace',
      marginHorizontal: '4px',
      flex: 1,
    });
  });
});
