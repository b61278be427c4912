// With the program short of processor time, the master password typed and Unlock clicked at once
// opens the vault with no wrong try counted (lib/earlyInput).
import { test } from 'node:test';

import { whileStarved } from './lib/earlyInput.mjs';

test('with the program short of processor time, the password typed and Unlock clicked at once opens the vault', (t) => whileStarved(t));
