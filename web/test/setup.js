// jsdom lacks Web Crypto and the text codecs that the page relies on in the web view.
const { webcrypto } = require('node:crypto');
const { TextEncoder, TextDecoder } = require('node:util');

if (!globalThis.crypto || !globalThis.crypto.subtle) {
  Object.defineProperty(globalThis, 'crypto', { value: webcrypto, configurable: true });
}
if (!globalThis.TextEncoder) globalThis.TextEncoder = TextEncoder;
if (!globalThis.TextDecoder) globalThis.TextDecoder = TextDecoder;

require('./pbkdf2Memo').install();

// expo-font's web loader looks for @font-face rules by their class, which jsdom does not define.
if (typeof window !== 'undefined' && typeof globalThis.CSSFontFaceRule === 'undefined') {
  globalThis.CSSFontFaceRule = class CSSFontFaceRule {};
}

// The icon font never loads in jsdom; its observer would reject after 12 s and fail whichever test
// is running then.
jest.mock('fontfaceobserver', () =>
  class FontFaceObserver {
    load() {
      return Promise.resolve();
    }
  },
);
