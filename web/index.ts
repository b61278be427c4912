import { startAtDesktop } from './desktop/frame/startAddress';

// Before the router reads the page's address. Imports run ahead of a file's own code, so the router
// comes in through a require, which still puts it in this same script.
startAtDesktop(window.location.pathname, window.history);
require('expo-router/entry');
