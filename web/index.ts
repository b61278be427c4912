import { startAtDesktop } from './desktop/frame/startAddress';
import { readAppearanceEarly } from './desktop/settings/appearance';
import { readVaultListEarly } from './core/vault/earlyList';

// Before the router reads the page's address. Imports run ahead of a file's own code, so the router
// comes in through a require, which still puts it in this same script.
startAtDesktop(window.location.pathname, window.history);
// The host answers, and the stored appearance is read, while the router and the screens' script
// load.
readVaultListEarly();
readAppearanceEarly();
require('expo-router/entry');
