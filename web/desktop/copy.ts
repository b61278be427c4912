// Every text the desktop screens show, by section and key. Texts that take values are functions of
// them; where a count chooses the wording, the singular is used for exactly 1.
import { LIMITS, PRODUCT_SITE_DOMAIN } from './limits';

// The host the updater contacts; it must match the endpoint in config/app_context.cpp.
export const UPDATE_FEED_HOST = 'downloads.bryndlemar.app';

const plural = (count: number, one: string, many: string) => (count === 1 ? one : many);

const items = (count: number) => plural(count, `${count} item`, `${count} items`);

export const DESKTOP_COPY = {
  setup: {
    title: 'Bryndlemar on this computer',
    trust: LIMITS.desktopTrustedComputer,
    howItWorks:
      'This computer keeps a read-only copy of a vault from your phone. You can look things up, copy and print here. To add or change something, use your phone.',
    restoreButton: 'Restore from your phone backup',
    pickHint:
      'Make a backup on your phone (Settings \u203a Backup & Restore), then choose the .bryndlemar file here or drop it on this window.',
    receiveButton: 'Receive from your phone',
    receiveHint: 'No file needed: your phone sends the vault over your Wi-Fi after you scan a code.',
    passphraseLabel: 'Backup passphrase',
    passphraseHint: "The passphrase you chose when you made the backup on your phone. It isn't your master password.",
    restoring: 'Restoring your vault\u2026',
    chooseAnother: 'Choose another file',
    wrongPassphrase: "That passphrase didn't open this backup. It's the backup passphrase, not your master password.",
    notABackup: "This file is damaged or isn't a Bryndlemar backup.",
    needsUpdate: 'This backup needs a newer Bryndlemar. Update the desktop app first.',
    failed: "The vault couldn't be restored. Nothing on this computer changed. Try again.",
    unreadable: "The desktop copy on this computer couldn't be read. Try again, or restore your phone backup to replace it.",
    retry: 'Try again',
  },

  unlock: {
    title: 'Unlock',
    passwordLabel: 'Master password',
    button: 'Unlock',
    wrong: (remaining: number) =>
      plural(
        remaining,
        "That password isn't right. 1 try before a short wait.",
        `That password isn't right. ${remaining} tries before a short wait.`,
      ),
    lockedOut: (seconds: number) =>
      plural(seconds, 'Too many tries. Try again in 1 second.', `Too many tries. Try again in ${seconds} seconds.`),
    failed: "Bryndlemar couldn't open this vault. Quit Bryndlemar, open it again and try once more.",
    forgot: "Forgot it? The master password is the one for this vault on your phone. Bryndlemar can't recover it.",
    lockedBecause: {
      sleep: 'Bryndlemar locked because your computer went to sleep.',
      'screen-off': 'Bryndlemar locked because your screen turned off.',
      'screen-lock': 'Bryndlemar locked because your computer locked.',
      'user-switch': 'Bryndlemar locked because someone switched user on this computer.',
      idle: "Bryndlemar locked because it wasn't used for a while.",
    },
  },

  keyring: "Bryndlemar needs your desktop's keyring (GNOME Keyring or KWallet). Install one, then try again.",
  readOnly: LIMITS.desktopReadOnly,
  emptyVault: 'Nothing here yet. To add or change something, use your phone.',
  noMatches: (query: string) => `No matches for ${query}.`,
  searchPlaceholder: 'Search this vault',
  itemError: "This item couldn't be opened. Everything else is fine. Import the backup again to retry.",
  copied: 'Copied. Clears in 30s.',
  copyFailed: "Couldn't copy. Select the text and copy it yourself.",
  printWarning: 'Printing makes a paper copy anyone can read. Print anyway?',
  printConfirm: 'Print anyway',
  printFooter: (date: string) =>
    `Printed from Bryndlemar on ${date}. Keep this paper somewhere safe, and shred it when you no longer need it.`,
  cancel: 'Cancel',
  openSite: 'Open saved website',
  browserFailed: "Bryndlemar couldn't open your web browser. Set a default browser in your computer's settings, then try again.",
  savedSite: (domain: string) => `Saved site: ${domain}`,
  checkSite: (domain: string) => `Before pasting, check you're on ${domain}. Use Open saved website to be sure.`,
  stale: (days: number) =>
    `This copy is from ${days} days ago. To see recent changes, import a new backup from your phone.`,
  lockNow: 'Lock',
  settings: 'Settings',

  viewer: {
    close: 'Close',
    loading: 'Opening\u2026',
    failed: "This file couldn't be opened. Everything else is fine. Import the backup again to retry.",
    page: (page: number, count: number) => `Page ${page} of ${count}`,
    zoomIn: 'Zoom in',
    zoomOut: 'Zoom out',
    linuxMedia:
      "If this doesn't play, your computer is missing a video or audio codec. On Ubuntu, install the gstreamer1.0-libav package.",
  },

  settingsSheet: {
    appearance: 'Appearance',
    matchSystem: 'Match system',
    light: 'Light',
    dark: 'Dark',
    autoLock: 'Lock after no use',
    alsoLocks: 'Bryndlemar also locks when your computer sleeps, locks or switches user.',
    captureLimit: LIMITS.desktopScreenCapture,
    aboutCopy: 'About this copy',
    restoredOn: (vaultName: string, date: string) => `${vaultName} \u00b7 restored ${date}`,
    version: (version: string) => `Bryndlemar for desktop ${version}`,
    done: 'Done',
  },

  shortcuts: 'Keyboard shortcuts',

  importSheet: {
    title: 'Import from your phone backup',
    intro: "A newer backup replaces this computer's copy of that vault. Nothing is merged, so nothing is doubled up.",
    choose: 'Choose the backup file',
    dropHint: 'Or drop the .bryndlemar file on this window.',
    open: 'Open backup',
    opening: 'Opening the backup\u2026',
    backupHas: (count: number) => `This backup has ${items(count)}.`,
    madeOn: (date: string) => `Made on your phone on ${date}.`,
    copyMadeOn: (date: string) => `Your desktop copy came from a backup made on ${date}.`,
    fewer: (count: number) =>
      `That's ${count} fewer ${plural(count, 'item', 'items')} than your desktop copy. Anything you deleted on your phone goes from this computer too.`,
    counts: (backupCount: number, copyCount: number) =>
      `This backup has ${items(backupCount)}. Your desktop copy has ${copyCount}.`,
    countsNew: (count: number, vaultName: string) =>
      `This backup has ${items(count)}. It will be added as a new vault, ${vaultName}.`,
    pickTarget: 'This backup was made before backups recorded which vault they came from, so choose where it goes.',
    replaceVault: (vaultName: string) => `Replace ${vaultName}`,
    addNew: 'Add as a new vault',
    shrink: (backupCount: number, copyCount: number) =>
      `This backup has a lot fewer items (${backupCount} instead of ${copyCount}). Import anyway?`,
    shrinkType: 'Type IMPORT to continue',
    importButton: 'Import',
    importing: (done: number, total: number) => `Importing\u2026 ${done} of ${total}`,
    upToDate: 'Already up to date. Nothing changed.',
    older: (date: string) =>
      `This backup is older than your desktop copy, which came from a backup made on ${date}. Make a new backup on your phone and import that.`,
    clash:
      "This backup holds items that are already in another vault on this computer, so it wasn't imported. Your desktop copy didn't change.",
    failed: "The backup couldn't be imported. Your desktop copy didn't change.",
    done: 'Import done.',
    skipped: (count: number) =>
      plural(count, '1 item couldn\'t be opened and was skipped.', `${count} items couldn't be opened and were skipped.`),
    deleteOffer: (folder?: string | null) =>
      folder ? `Delete the backup file from ${folder} now?` : 'Delete the backup file now?',
    deleteFile: 'Delete the file',
    keepFile: 'Keep it',
    deleted: 'The backup file was deleted.',
    deleteFailed: "The file couldn't be deleted. It may have been moved or changed. You can delete it yourself.",
    unlockToSee: 'Unlock to see the new copy.',
    unlockFirst: 'Unlock Bryndlemar first, then import.',
    unlockFirstFile: (name: string) => `Unlock Bryndlemar first, then import. Once you unlock, ${name} opens here for import.`,
    close: 'Close',
    cancel: 'Cancel',
    noSpace:
      "There isn't enough free space on this computer for this backup. Free some space, then try again. Your desktop copy didn't change.",
    readOnlyFolder:
      "Bryndlemar can't save anything in its folder on this computer, so it can't import. Your desktop copy didn't change.",
    notImported: (name: string, reason: string) => `${name} wasn't imported. ${reason}`,
    heldFile: (name: string) => `${name} arrived during the import. To import it too, unlock, then choose it or drop it here again.`,
  },

  receiveSheet: {
    title: 'Receive from your phone',
    intro:
      'Keep your phone and this computer on the same Wi-Fi. On your phone, open Bryndlemar, go to Settings, then Move to a new phone, and tap Scan a code instead.',
    firewall: 'Your computer may ask whether Bryndlemar can use the network. Allow it on private networks only.',
    showCode: 'Show the code',
    making: 'Getting the code ready\u2026',
    scanThis: 'Scan this with your phone',
    codeLabel: 'Transfer code for your phone to scan',
    expiresIn: (time: string) => `This code works for ${time}`,
    cantReach:
      "Phone can't connect? Check that both are on the same Wi-Fi (guest and office Wi-Fi often block this), and that your firewall lets Bryndlemar accept connections on private networks.",
    // The six digits, shown as two groups of three.
    matchQuestion: (number: string) =>
      `Do your phone and this computer both show ${number.slice(0, 3)} ${number.slice(3)}?`,
    matchHint: 'Compare the number on both screens before you go on.',
    theyMatch: 'They match',
    theyDontMatch: "They don't match",
    mismatch:
      "Nothing was received: the numbers didn't match, so this computer stopped the transfer. Make a new code and scan it with your phone again. If the numbers still differ, someone else may be trying to connect, so use a network you trust.",
    waitingForPhone: 'Waiting for your phone\u2026',
    preparing: 'Your phone is getting the vault ready\u2026',
    receiving: (percent: number) => `Receiving your vault\u2026 ${percent}%`,
    resuming: (percent: number) => `Picking up where it stopped\u2026 ${percent}%`,
    restarted: "Your vault changed since the last try, so it's starting again.",
    keepOpen:
      'Keep Bryndlemar open on your phone and on this computer until it finishes. If the connection drops, nothing is lost: make a new code within a day and it picks up where it stopped.',
    checking: 'Your vault is here. Checking it\u2026',
    fromPhone: 'Sent from your phone',
    done: 'Your vault is on this computer.',
    newCode: 'Make a new code',
    cancel: 'Cancel',
    close: 'Close',
    unlockFirst: 'Unlock Bryndlemar first, then receive.',
    failure: {
      'no-network':
        "This computer isn't connected to a network. Connect it to the same Wi-Fi as your phone, then try again.",
      expired: 'This code has expired. Make a new one.',
      handshake: "Your phone couldn't connect safely. Make a new code and try again.",
      version: 'Update Bryndlemar on your phone and on this computer first.',
      cancelled: 'The transfer was stopped. Nothing on this computer changed.',
      closed: 'The connection dropped. Nothing on this computer changed. Make a new code to try again.',
      resumable: 'The connection dropped. Make a new code and scan it with your phone. It picks up where it stopped.',
      failed: "The vault didn't arrive intact, so nothing on this computer changed. Try again.",
      attempts: 'Too many connections to this code failed, so it was stopped. Make a new code and try again.',
    },
  },

  phoneSync: {
    title: 'Sync with your phone',
    open: 'Sync with your phone\u2026',
    openHint: 'Brings what changed on your phone to this computer over your Wi-Fi',
    intro:
      "Your phone sends this computer what's changed, over your Wi-Fi. Nothing goes back to the phone, and nothing goes through the internet.",
    how: 'On your phone, open this vault, then Settings \u203a Sync \u203a Sync with a device nearby, and tap Scan the code.',
    showCode: 'Show the code',
    making: 'Getting the code ready\u2026',
    scanThis: 'Scan this with your phone',
    codeLabel: 'Sync code for your phone to scan',
    connecting: 'Connecting\u2026',
    // The phone's name arrives a moment after the connection.
    syncing: (deviceName?: string | null) =>
      deviceName ? `Getting changes from ${deviceName}\u2026` : 'Getting changes\u2026',
    files: (count: number) => plural(count, '1 file received', `${count} files received`),
    keepOpen: 'Keep Bryndlemar open and unlocked on your phone and on this computer until it finishes.',
    doneNothing: (deviceName: string) => `Already up to date with ${deviceName}.`,
    doneChanges: (count: number, deviceName: string) =>
      plural(count, `1 change from ${deviceName}.`, `${count} changes from ${deviceName}.`),
    doneWaiting: (count: number) =>
      plural(
        count,
        "One item didn't come across this time. Sync again to bring it.",
        `${count} items didn't come across this time. Sync again to bring them.`,
      ),
    passwordChanged: 'Your master password was changed on your phone. Type the new one in the Sync bar to finish.',
    done: 'Done',
    again: 'Sync again',
    cancel: 'Cancel',
    close: 'Close',
    failures: {
      'no-wifi':
        "This computer isn't connected to a network. Connect it to the same Wi-Fi as your phone, then try again.",
      expired: 'This code has expired. Show a new one.',
      handshake: "Your phone couldn't connect safely. Show a new code and try again.",
      version: 'Your phone and this computer have different versions of Bryndlemar. Update both, then try again.',
      'other-vault': "Your phone doesn't have this vault open. Open the same vault on your phone, then try again.",
      'same-device':
        "Your phone and this computer can't sync with each other. Restore this vault here from a new phone backup, then try again.",
      'needs-update':
        'Your phone has a newer Bryndlemar. Update the app here (Help \u203a Check for updates\u2026), then try again.',
      'peer-needs-update': 'Your phone needs a newer Bryndlemar. Update the app on your phone, then try again.',
      locked: "Bryndlemar locked, so sync stopped. Unlock and sync again to bring anything that didn't come across.",
      closed: "The connection dropped. Sync again to bring anything that didn't come across.",
      cancelled: 'Sync stopped.',
      failed: "Sync didn't finish. Sync again to bring anything that didn't come across.",
      attempts: 'Too many connections to this code failed, so it was stopped. Show a new code and try again.',
    },
  },

  sync: {
    readOnly: 'This is a read-only copy. Change things on your phone, then press Sync.',
    button: 'Sync',
    syncing: 'Syncing\u2026',
    setUp: 'Sync from a folder\u2026',
    setUpHint: 'If your phone syncs this vault through a folder, choose the same folder to keep this copy up to date.',
    notYet: 'Not synced yet.',
    updated: (ago: string, count: number) =>
      count === 0 ? `Updated ${ago}, nothing changed.` : `Updated ${ago}, ${items(count)} changed.`,
    // Appended to the updated text, hence the leading space.
    stillComing: (count: number) =>
      plural(
        count,
        ' 1 item is still downloading and will come with the next Sync.',
        ` ${count} items are still downloading and will come with the next Sync.`,
      ),
    problems: {
      folder_missing: 'Folder not found. If you moved or renamed it, choose it again.',
      no_access: "Bryndlemar can't open this folder any more. Choose it again.",
      waiting_files: "Waiting for files. Your cloud app is still bringing this vault's files to this computer.",
      folder_changed:
        "This vault's files aren't in the folder any more. Check that your cloud app is installed and signed in. Nothing here was deleted.",
      needs_update: 'The sync folder needs a newer Bryndlemar. Update the desktop app first.',
      tampered: "The files in the folder weren't made by your phone, so nothing here was changed.",
      failed: "Sync didn't finish. Nothing here changed. Try again.",
    },
    notHere: "This folder doesn't have this vault. On your phone, turn on Sync for it with this folder, then try again.",
    chooseAgain: 'Choose the folder again',
    passwordChanged: 'Your master password was changed on your phone. Type the new one to keep syncing.',
    newPasswordLabel: 'New master password',
    usePassword: 'Use new password',
    wrongPassword: "That password didn't open this vault.",
    openFromFolder: 'Open from your sync folder',
    openFromFolderHint:
      'If your phone syncs through iCloud Drive, Google Drive, Dropbox or another folder, open the vault from that folder.',
    masterPasswordLabel: 'Master password',
    chooseFolder: 'Choose the folder',
    emptyFolder: "There's no Bryndlemar vault in that folder. Choose the folder your phone syncs to.",
    justNow: 'just now',
    minutesAgo: (count: number) => plural(count, '1 minute ago', `${count} minutes ago`),
    hoursAgo: (count: number) => plural(count, '1 hour ago', `${count} hours ago`),
    daysAgo: (count: number) => plural(count, 'yesterday', `${count} days ago`),
  },

  updates: {
    ask: `Check for updates automatically? This contacts ${UPDATE_FEED_HOST}, which sees your internet address and app version. Nothing from your vault is sent.`,
    yes: 'Check automatically',
    no: 'No',
    available: (version: string) => `Update available: Bryndlemar ${version}. Install and restart?`,
    install: 'Install and restart',
    later: 'Not now',
    installing: 'Installing the update\u2026',
    upToDate: "You're up to date.",
    offline: "Couldn't check for updates. Try again later.",
    refused: `This update couldn't be verified, so it wasn't installed. Download Bryndlemar from ${PRODUCT_SITE_DOMAIN}.`,
    failed: `The update didn't install. Download Bryndlemar from ${PRODUCT_SITE_DOMAIN}.`,
    ok: 'OK',
    setting: 'Updates',
    settingOn: 'Check automatically',
    settingOff: "Don't check",
    settingHint: 'Help \u203a Check for updates always works.',
  },
};
