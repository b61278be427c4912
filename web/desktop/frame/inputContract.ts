// What the page and the program agree on about input. The program's build makes a header of these
// constants, so that neither side can rename one alone: a page whose mark the program does not know
// would have its input held until the program's bound. Kept free of imports, which that build
// cannot follow.

/**
 * The attribute on the root element by which the page says it takes input. The program holds keys,
 * clicks and touches from a lock or a start until the fresh document sets it.
 */
export const TAKES_INPUT_ATTRIBUTE = 'data-takes-input';
