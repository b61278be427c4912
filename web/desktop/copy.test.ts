import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';

import { DESKTOP_COPY, UPDATE_FEED_HOST } from './copy';
import { LIMITS, LIMITS_PAGE_URL, onThisDevice } from './limits';

const C = DESKTOP_COPY;

describe('texts that count', () => {
  // Each text function at 0, 1 and 2: the singular stands for exactly 1.
  it.each<[string, (count: number) => string, [string, string, string]]>([
    ['unlock.wrong', C.unlock.wrong, [
      "That password isn't right. 0 tries before a short wait.",
      "That password isn't right. 1 try before a short wait.",
      "That password isn't right. 2 tries before a short wait.",
    ]],
    ['unlock.lockedOut', C.unlock.lockedOut, [
      'Too many tries. Try again in 0 seconds.',
      'Too many tries. Try again in 1 second.',
      'Too many tries. Try again in 2 seconds.',
    ]],
    ['importSheet.backupHas', C.importSheet.backupHas, [
      'This backup has 0 items.',
      'This backup has 1 item.',
      'This backup has 2 items.',
    ]],
    ['importSheet.fewer', C.importSheet.fewer, [
      "That's 0 fewer items than your desktop copy. Anything you deleted on your phone goes from this computer too.",
      "That's 1 fewer item than your desktop copy. Anything you deleted on your phone goes from this computer too.",
      "That's 2 fewer items than your desktop copy. Anything you deleted on your phone goes from this computer too.",
    ]],
    ['importSheet.counts', (n) => C.importSheet.counts(n, 10), [
      'This backup has 0 items. Your desktop copy has 10.',
      'This backup has 1 item. Your desktop copy has 10.',
      'This backup has 2 items. Your desktop copy has 10.',
    ]],
    ['importSheet.countsNew', (n) => C.importSheet.countsNew(n, 'Family'), [
      'This backup has 0 items. It will be added as a new vault, Family.',
      'This backup has 1 item. It will be added as a new vault, Family.',
      'This backup has 2 items. It will be added as a new vault, Family.',
    ]],
    ['importSheet.skipped', C.importSheet.skipped, [
      "0 items couldn't be opened and were skipped.",
      "1 item couldn't be opened and was skipped.",
      "2 items couldn't be opened and were skipped.",
    ]],
    ['phoneSync.files', C.phoneSync.files, ['0 files received', '1 file received', '2 files received']],
    ['phoneSync.doneChanges', (n) => C.phoneSync.doneChanges(n, 'Pixel 9'), [
      '0 changes from Pixel 9.',
      '1 change from Pixel 9.',
      '2 changes from Pixel 9.',
    ]],
    ['phoneSync.doneWaiting', C.phoneSync.doneWaiting, [
      "0 items didn't come across this time. Sync again to bring them.",
      "One item didn't come across this time. Sync again to bring it.",
      "2 items didn't come across this time. Sync again to bring them.",
    ]],
    ['sync.updated', (n) => C.sync.updated('just now', n), [
      'Updated just now, nothing changed.',
      'Updated just now, 1 item changed.',
      'Updated just now, 2 items changed.',
    ]],
    ['sync.stillComing', C.sync.stillComing, [
      ' 0 items are still downloading and will come with the next Sync.',
      ' 1 item is still downloading and will come with the next Sync.',
      ' 2 items are still downloading and will come with the next Sync.',
    ]],
    ['sync.minutesAgo', C.sync.minutesAgo, ['0 minutes ago', '1 minute ago', '2 minutes ago']],
    ['sync.hoursAgo', C.sync.hoursAgo, ['0 hours ago', '1 hour ago', '2 hours ago']],
    ['sync.daysAgo', C.sync.daysAgo, ['0 days ago', 'yesterday', '2 days ago']],
  ])('%s', (_key, text, expected) => {
    expect([0, 1, 2].map(text)).toEqual(expected);
  });

  it('uses the plural for counts above 2 and the singular only for exactly 1', () => {
    expect(C.unlock.wrong(11)).toBe("That password isn't right. 11 tries before a short wait.");
    expect(C.importSheet.backupHas(21)).toBe('This backup has 21 items.');
    expect(C.unlock.lockedOut(300)).toBe('Too many tries. Try again in 300 seconds.');
  });
});

describe('texts that take values', () => {
  it.each<[string, string, string]>([
    ['noMatches', C.noMatches('bank visa'), 'No matches for bank visa.'],
    ['page', C.viewer.page(3, 12), 'Page 3 of 12'],
    ['restoredOn', C.settingsSheet.restoredOn('Home', '1 Jan 2026'), 'Home \u00b7 restored 1 Jan 2026'],
    ['version', C.settingsSheet.version('1.4.0'), 'Bryndlemar for desktop 1.4.0'],
    ['printFooter', C.printFooter('3 March 2026'),
      'Printed from Bryndlemar on 3 March 2026. Keep this paper somewhere safe, and shred it when you no longer need it.'],
    ['savedSite', C.savedSite('example.co.uk'), 'Saved site: example.co.uk'],
    ['checkSite', C.checkSite('example.co.uk'), "Before pasting, check you're on example.co.uk. Use Open saved website to be sure."],
    ['stale', C.stale(8), 'This copy is from 8 days ago. To see recent changes, import a new backup from your phone.'],
    ['importing', C.importSheet.importing(3, 12), 'Importing\u2026 3 of 12'],
    ['madeOn', C.importSheet.madeOn('2 May 2026 at 09:05'), 'Made on your phone on 2 May 2026 at 09:05.'],
    ['copyMadeOn', C.importSheet.copyMadeOn('2 May 2026'), 'Your desktop copy came from a backup made on 2 May 2026.'],
    ['older', C.importSheet.older('2 May 2026'),
      'This backup is older than your desktop copy, which came from a backup made on 2 May 2026. Make a new backup on your phone and import that.'],
    ['shrink', C.importSheet.shrink(7, 10), 'This backup has a lot fewer items (7 instead of 10). Import anyway?'],
    ['replaceVault', C.importSheet.replaceVault('Family'), 'Replace Family'],
    ['deleteOffer with a folder', C.importSheet.deleteOffer('Downloads'), 'Delete the backup file from Downloads now?'],
    ['deleteOffer with an empty folder', C.importSheet.deleteOffer(''), 'Delete the backup file now?'],
    ['deleteOffer without a folder', C.importSheet.deleteOffer(null), 'Delete the backup file now?'],
    ['expiresIn', C.receiveSheet.expiresIn('4:59'), 'This code works for 4:59'],
    ['matchQuestion', C.receiveSheet.matchQuestion('042917'), 'Do your phone and this computer both show 042 917?'],
    ['receiving', C.receiveSheet.receiving(50), 'Receiving your vault\u2026 50%'],
    ['resuming', C.receiveSheet.resuming(7), 'Picking up where it stopped\u2026 7%'],
    ['syncing with a name', C.phoneSync.syncing('Pixel 9'), 'Getting changes from Pixel 9\u2026'],
    ['syncing before the name', C.phoneSync.syncing(), 'Getting changes\u2026'],
    ['doneNothing', C.phoneSync.doneNothing('Pixel 9'), 'Already up to date with Pixel 9.'],
    ['available', C.updates.available('1.5.0'), 'Update available: Bryndlemar 1.5.0. Install and restart?'],
  ])('%s', (_key, text, expected) => {
    expect(text).toBe(expected);
  });

  it('writes the ellipsis, the angle quote and the middle dot as single characters', () => {
    expect(C.viewer.loading).toBe('Opening\u2026');
    expect(C.updates.installing).toBe('Installing the update\u2026');
    expect(C.updates.settingHint).toBe('Help \u203a Check for updates always works.');
    expect([...C.viewer.loading]).toHaveLength(8);
  });
});

describe('the table', () => {
  it('holds its sections and single entries in order', () => {
    expect(Object.keys(C)).toEqual([
      'setup', 'unlock', 'keyring', 'readOnly', 'emptyVault', 'noMatches', 'searchPlaceholder', 'itemError',
      'copied', 'copyFailed', 'printWarning', 'printConfirm', 'printFooter', 'cancel', 'openSite', 'browserFailed', 'savedSite',
      'checkSite', 'stale', 'lockNow', 'settings', 'viewer', 'settingsSheet', 'shortcuts', 'importSheet',
      'receiveSheet', 'phoneSync', 'sync', 'updates',
    ]);
  });

  it('holds every key of each section', () => {
    expect(Object.keys(C.setup)).toEqual([
      'title', 'trust', 'howItWorks', 'restoreButton', 'pickHint', 'receiveButton', 'receiveHint', 'passphraseLabel',
      'passphraseHint', 'restoring', 'chooseAnother', 'wrongPassphrase', 'notABackup', 'needsUpdate', 'failed',
      'unreadable', 'retry',
    ]);
    expect(Object.keys(C.unlock)).toEqual(['title', 'passwordLabel', 'button', 'wrong', 'lockedOut', 'failed', 'forgot', 'lockedBecause']);
    expect(Object.keys(C.unlock.lockedBecause)).toEqual(['sleep', 'screen-off', 'screen-lock', 'user-switch', 'idle']);
    expect(Object.keys(C.viewer)).toEqual(['close', 'loading', 'failed', 'page', 'zoomIn', 'zoomOut', 'linuxMedia']);
    expect(Object.keys(C.settingsSheet)).toEqual([
      'appearance', 'matchSystem', 'light', 'dark', 'autoLock', 'alsoLocks', 'captureLimit', 'aboutCopy', 'restoredOn',
      'version', 'done',
    ]);
    expect(Object.keys(C.importSheet)).toEqual([
      'title', 'intro', 'choose', 'dropHint', 'open', 'opening', 'backupHas', 'madeOn', 'copyMadeOn', 'fewer', 'counts',
      'countsNew', 'pickTarget', 'replaceVault', 'addNew', 'shrink', 'shrinkType', 'importButton', 'importing', 'upToDate',
      'older', 'clash', 'failed', 'done', 'skipped', 'deleteOffer', 'deleteFile', 'keepFile', 'deleted', 'deleteFailed',
      'unlockToSee', 'unlockFirst', 'unlockFirstFile', 'close', 'cancel', 'noSpace', 'readOnlyFolder', 'notImported', 'heldFile',
    ]);
    expect(Object.keys(C.receiveSheet)).toEqual([
      'title', 'intro', 'firewall', 'showCode', 'making', 'scanThis', 'codeLabel', 'expiresIn', 'cantReach',
      'matchQuestion', 'matchHint', 'theyMatch', 'theyDontMatch', 'mismatch', 'waitingForPhone', 'preparing', 'receiving', 'resuming',
      'restarted', 'keepOpen', 'checking', 'fromPhone', 'done', 'newCode', 'cancel', 'close', 'unlockFirst', 'failure',
    ]);
    expect(Object.keys(C.receiveSheet.failure)).toEqual([
      'no-network', 'expired', 'handshake', 'version', 'cancelled', 'closed', 'resumable', 'failed', 'attempts',
    ]);
    expect(Object.keys(C.phoneSync)).toEqual([
      'title', 'open', 'openHint', 'intro', 'how', 'showCode', 'making', 'scanThis', 'codeLabel', 'connecting', 'syncing',
      'files', 'keepOpen', 'doneNothing', 'doneChanges', 'doneWaiting', 'passwordChanged', 'done', 'again', 'cancel',
      'close', 'failures',
    ]);
    expect(Object.keys(C.phoneSync.failures)).toEqual([
      'no-wifi', 'expired', 'handshake', 'version', 'other-vault', 'same-device', 'needs-update', 'peer-needs-update',
      'locked', 'closed', 'cancelled', 'failed', 'attempts',
    ]);
    expect(Object.keys(C.sync)).toEqual([
      'readOnly', 'button', 'syncing', 'setUp', 'setUpHint', 'notYet', 'updated', 'stillComing', 'problems', 'notHere',
      'chooseAgain', 'passwordChanged', 'newPasswordLabel', 'usePassword', 'wrongPassword', 'openFromFolder',
      'openFromFolderHint', 'masterPasswordLabel', 'chooseFolder', 'emptyFolder', 'justNow', 'minutesAgo', 'hoursAgo',
      'daysAgo',
    ]);
    expect(Object.keys(C.sync.problems)).toEqual([
      'folder_missing', 'no_access', 'waiting_files', 'folder_changed', 'needs_update', 'tampered', 'failed',
    ]);
    expect(Object.keys(C.updates)).toEqual([
      'ask', 'yes', 'no', 'available', 'install', 'later', 'installing', 'upToDate', 'offline', 'refused', 'failed', 'ok',
      'setting', 'settingOn', 'settingOff', 'settingHint',
    ]);
  });

  it('takes three texts from LIMITS', () => {
    expect(C.setup.trust).toBe(LIMITS.desktopTrustedComputer);
    expect(C.readOnly).toBe(LIMITS.desktopReadOnly);
    expect(C.settingsSheet.captureLimit).toBe(LIMITS.desktopScreenCapture);
    expect(LIMITS.desktopScreenCapture).toBe(
      "On Linux, Bryndlemar can't block screenshots or screen recording. On Mac, some screen-recording apps can still capture the window.",
    );
    expect(new URL(LIMITS_PAGE_URL).pathname).toBe('/limits');
  });

  it('names the host the updater really contacts', () => {
    const context = readFileSync(resolve(__dirname, '../../config/app_context.cpp'), 'utf8');
    const endpoint = /"(https:\/\/[^"]+\/desktop\/latest\.json)"/.exec(context)?.[1];
    expect(endpoint && new URL(endpoint).host).toBe(UPDATE_FEED_HOST);
    expect(C.updates.ask).toBe(
      `Check for updates automatically? This contacts ${UPDATE_FEED_HOST}, which sees your internet address and app version. Nothing from your vault is sent.`,
    );
  });
});

describe('onThisDevice', () => {
  it('leaves a text unchanged for a phone', () => {
    expect(onThisDevice('Open this phone')).toBe('Open this phone');
    expect(onThisDevice('Open this phone', 'iPhone')).toBe('Open this phone');
  });

  it('names the iPad in whole-word phrases only', () => {
    expect(onThisDevice('Open this phone. Your phone and the phone, The phone, This phone.', 'iPad')).toBe(
      'Open this iPad. Your iPad and the iPad, The iPad, This iPad.',
    );
    expect(onThisDevice('on my phone, smartphone, this phones', 'iPad')).toBe('on my phone, smartphone, this phones');
  });
});
