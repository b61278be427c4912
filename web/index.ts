import { startAtDesktop } from './desktop/frame/startAddress';
import { readAppearanceEarly } from './desktop/settings/appearance';
import { readVaultListEarly } from './core/vault/earlyList';

// The loader of the page's later pieces of script, before any of them is asked for. (A require:
// its source is typed for the development server, which the page's type check cannot satisfy.)
require('expo/src/async-require');

// Before the router reads the page's address. Imports run ahead of a file's own code, so the
// routes come in through a require, which still puts them in this same script.
startAtDesktop(window.location.pathname, window.history);
// The host answers, and the stored appearance is read, while the routes' and the screens' script
// loads.
readVaultListEarly();
readAppearanceEarly();
require('./page');
