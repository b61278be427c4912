// First of all, so that the idle timer sees every key and click before any handler can stop it.
import './desktop/lock/userActivity';
import { startAtDesktop } from './desktop/frame/startAddress';
import { readAppearanceEarly } from './desktop/settings/appearance';
import { readVaultListEarly } from './core/vault/earlyList';

// Before the router reads the page's address. Imports run ahead of a file's own code, so the rest
// comes in through requires, which still put it in this same script.
startAtDesktop(window.location.pathname, window.history);
// The host answers, and the stored appearance is read, while the screens' script loads.
readVaultListEarly();
readAppearanceEarly();
// The runtime that loads the later pieces of script, as the router's entry would install it.
require('@expo/metro-runtime');
require('expo/src/Expo.fx');
// Installs the host's event delivery before anything subscribes.
require('./core/host/ipc');
require('./desktop/frame/pageStart').startDesktopPage();
