// What the page and the program agree on about input, read from the page's own module, so that the
// tests look for the same mark as both of them.
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const { load } = require('./restore.cjs');

export const { TAKES_INPUT_ATTRIBUTE } = load('desktop', 'frame', 'inputContract.ts');

/** An expression of the page's, true once the page has said it takes input. */
export const PAGE_TAKES_INPUT = `document.documentElement.hasAttribute(${JSON.stringify(TAKES_INPUT_ATTRIBUTE)})`;
