// The program holds the keys, clicks and touches a user makes while a fresh page starts (after a
// lock, at the program's start) and hands them over, in the order they came, once the page says it
// takes them: its first screen is drawn, the focus is where typing goes, and what the screen acts on
// is at hand. A page that never says so gets them all the same after a while, as it is.
import { useEffect } from 'react';

import { TAKES_INPUT_ATTRIBUTE } from './inputContract';

export { TAKES_INPUT_ATTRIBUTE };

/** Says, once `ready`, that the page takes input; for each screen a fresh page can start on. */
export function useTakesInput(ready: boolean): void {
  useEffect(() => {
    // No document where the screens render without one (the router's tests).
    if (ready && typeof document !== 'undefined') document.documentElement.setAttribute(TAKES_INPUT_ATTRIBUTE, '');
  }, [ready]);
}
