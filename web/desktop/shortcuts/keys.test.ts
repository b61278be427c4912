import { isMacPlatform, shortcutFor, SHORTCUTS, type KeyPress } from './keys';

const press = (key: string, mods: Partial<Omit<KeyPress, 'key'>> = {}): KeyPress => ({
  key,
  ctrlKey: false,
  metaKey: false,
  altKey: false,
  shiftKey: false,
  ...mods,
});

const linux = { isMac: false, inTextField: false, hasTextSelection: false };
const mac = { ...linux, isMac: true };

describe('shortcutFor', () => {
  it.each([
    ['Ctrl+F', press('f', { ctrlKey: true }), 'search'],
    ['Ctrl+L', press('l', { ctrlKey: true }), 'lock'],
    ['Ctrl+C', press('c', { ctrlKey: true }), 'copyUsername'],
    ['Ctrl+Shift+C', press('C', { ctrlKey: true, shiftKey: true }), 'copyPassword'],
    ['Ctrl+/', press('/', { ctrlKey: true }), 'shortcuts'],
    ['Ctrl+? (Shift+/)', press('?', { ctrlKey: true, shiftKey: true }), 'shortcuts'],
    ['Ctrl+P', press('p', { ctrlKey: true }), 'print'],
    ['Ctrl+,', press(',', { ctrlKey: true }), 'settings'],
    ['Ctrl+Shift+,', press(',', { ctrlKey: true, shiftKey: true }), 'settings'],
    ['Ctrl+F with Caps Lock', press('F', { ctrlKey: true }), 'search'],
    ['ArrowDown', press('ArrowDown'), 'next'],
    ['Shift+ArrowDown', press('ArrowDown', { shiftKey: true }), 'next'],
    ['ArrowUp', press('ArrowUp'), 'previous'],
    ['Enter', press('Enter'), 'open'],
    ['Escape', press('Escape'), 'clearSearch'],
  ])('%s on Linux gives its action', (_name, event, action) => {
    expect(shortcutFor(event, linux)).toBe(action);
  });

  it.each([
    ['Ctrl+Shift+F', press('F', { ctrlKey: true, shiftKey: true })],
    ['Ctrl+Alt+F', press('f', { ctrlKey: true, altKey: true })],
    ['Meta+F', press('f', { metaKey: true })],
    ['Ctrl+Meta+F', press('f', { ctrlKey: true, metaKey: true })],
    ['Ctrl+Shift+L', press('L', { ctrlKey: true, shiftKey: true })],
    ['Ctrl+Shift+P', press('P', { ctrlKey: true, shiftKey: true })],
    ['Ctrl+X', press('x', { ctrlKey: true })],
    ['Alt+ArrowDown', press('ArrowDown', { altKey: true })],
    ['Ctrl+ArrowDown', press('ArrowDown', { ctrlKey: true })],
    ['Ctrl+Enter', press('Enter', { ctrlKey: true })],
    ['plain f', press('f')],
    ['Tab', press('Tab')],
  ])('%s on Linux gives nothing', (_name, event) => {
    expect(shortcutFor(event, linux)).toBeUndefined();
  });

  it('uses Command on a Mac, where Control is no modifier of its own', () => {
    expect(shortcutFor(press('f', { metaKey: true }), mac)).toBe('search');
    expect(shortcutFor(press('f', { ctrlKey: true }), mac)).toBeUndefined();
    expect(shortcutFor(press('f', { ctrlKey: true, metaKey: true }), mac)).toBeUndefined();
  });

  it('leaves Ctrl+C to the ordinary copy while text is selected or a field has the focus', () => {
    const copy = press('c', { ctrlKey: true });
    expect(shortcutFor(copy, { ...linux, hasTextSelection: true })).toBeUndefined();
    expect(shortcutFor(copy, { ...linux, inTextField: true })).toBeUndefined();
    const copyPassword = press('C', { ctrlKey: true, shiftKey: true });
    expect(shortcutFor(copyPassword, { ...linux, hasTextSelection: true, inTextField: true })).toBe('copyPassword');
    // Arrows and Enter still work in a text field (the search field).
    expect(shortcutFor(press('ArrowDown'), { ...linux, inTextField: true })).toBe('next');
  });
});

describe('SHORTCUTS', () => {
  it('lists every action once, in display order', () => {
    expect(SHORTCUTS.map((s) => s.action)).toEqual([
      'search', 'lock', 'copyUsername', 'copyPassword', 'shortcuts', 'print', 'settings', 'next', 'previous', 'open', 'clearSearch',
    ]);
    expect(SHORTCUTS.find((s) => s.action === 'copyPassword')?.keys).toEqual(['Mod', 'Shift', 'C']);
  });
});

describe('isMacPlatform', () => {
  // Own properties set here shadow the navigator's own getters; removing them restores those.
  afterEach(() => {
    for (const name of ['platform', 'userAgent', 'userAgentData']) delete (navigator as unknown as Record<string, unknown>)[name];
  });
  const setNavigator = (values: Record<string, unknown>) => {
    for (const [name, value] of Object.entries(values)) Object.defineProperty(navigator, name, { value, configurable: true });
  };

  it.each([
    [{ platform: 'Linux x86_64', userAgent: 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15' }, false],
    [{ platform: 'MacIntel', userAgent: '' }, true],
    [{ platform: '', userAgent: 'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)' }, true],
    [{ platform: 'Linux', userAgent: '', userAgentData: { platform: 'macOS' } }, true],
  ])('%j gives %s', (values, expected) => {
    setNavigator(values);
    expect(isMacPlatform()).toBe(expected);
  });
});
