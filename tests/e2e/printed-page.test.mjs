// A printed item on paper, in either look: Ctrl+P, "Print anyway", then the desktop's print dialog
// sends it to a PDF file, as a user prints to a file. The rendered pages are white with dark text
// and hold every row of the item, whatever colours the screen has.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { before, test } from 'node:test';
import { promisify } from 'node:util';

import { startDirect } from './lib/direct.mjs';
import { paths, waitUntil } from './lib/harness.mjs';
import { LOOKS, lookEnv } from './lib/looks.mjs';
import { clickButton, clickOn } from './lib/pointer.mjs';
import { buildVault, homeWithVault } from './lib/vaultFixture.mjs';

const run = promisify(execFile);

// A password with every row a password can print, one of them on two lines.
const ITEM = {
  label: 'Safe deposit',
  fields: {
    username: 'ann.example',
    password: 'Il1O0-print-me',
    url: 'https://deposit.example.org',
    recoveryEmail: 'ann.backup@example.org',
    recoveryPhone: '+44 20 7946 0000',
    securityQuestions: JSON.stringify([{ question: 'First pet', answer: 'Rex' }]),
    backupCodes: '1111-2222 3333-4444',
    notes: 'Box 17\nKey with Sam',
  },
};
// The vault fixture files the passwords it adds under "finance".
const ROWS = [
  ['Category', 'finance'],
  ['Username', ITEM.fields.username],
  ['Password', ITEM.fields.password],
  ['Website', ITEM.fields.url],
  ['Recovery email', ITEM.fields.recoveryEmail],
  ['Recovery phone', ITEM.fields.recoveryPhone],
  ['First pet', 'Rex'],
  ['Backup codes', ITEM.fields.backupCodes],
  ['Notes', ITEM.fields.notes],
];

const FILE_PRINTER = 'Print to File';
const PASSWORD = 'input[aria-label="Master password"]';
const LOADED = 'return !!document.querySelector("[data-desktop-list] [role=list]") && !document.querySelector("[data-desktop-list] [aria-label=Loading]");';

let vault;
before(async () => {
  vault = await buildVault({ credentials: [{ label: ITEM.label, fields: ITEM.fields }] });
});

// Keys into the window with this title, in order.
async function keysTo(title, ...names) {
  await run('xdotool', ['search', '--onlyvisible', '--name', `^${title}$`, 'windowfocus', '--sync']);
  await run('xdotool', ['key', '--clearmodifiers', ...names]);
}

// The print dialog once `wanted` holds of it (page.printDialog: its printers, the chosen one, the
// kind of control with the focus).
function printDialogWhen(page, wanted, what) {
  return waitUntil(
    async () => {
      const dialog = await page.printDialog();
      return dialog && wanted(dialog) ? dialog : null;
    },
    { what },
  );
}

// The window with this title, once it shows; null while it does not.
async function shown(title) {
  try {
    return (await run('xdotool', ['search', '--onlyvisible', '--name', `^${title}$`])).stdout.trim() || null;
  } catch {
    return null;
  }
}

// The rendered page's pixels: the share that is white paper, and of the rest (the ink) the share
// that is dark, a text colour rather than the lighter edges of the letters.
function paperAndInk(file) {
  const data = readFileSync(file);
  const header = /^P6\s+(\d+)\s+(\d+)\s+255\s/.exec(data.subarray(0, 64).toString('latin1'));
  const rgb = data.subarray(header[0].length);
  let white = 0;
  let dark = 0;
  for (let i = 0; i < rgb.length; i += 3) {
    const brightest = Math.max(rgb[i], rgb[i + 1], rgb[i + 2]);
    if (Math.min(rgb[i], rgb[i + 1], rgb[i + 2]) >= 250) white++;
    else if (brightest <= 96) dark++;
  }
  const pixels = rgb.length / 3;
  return { white: white / pixels, darkInk: dark / (pixels - white) };
}

for (const look of LOOKS) {
  test(`a printed item is a white page with dark text and every row, in the ${look} look`, async (t) => {
    const page = await startDirect(t, { home: homeWithVault(t, vault), env: lookEnv(look) });
    const pdf = join(page.home.home, 'printed.pdf');
    await page.waitFor(`return document.activeElement?.matches('${PASSWORD}');`, 'the unlock screen', 60000);
    await page.type(vault.password);
    await page.key('Return');
    await page.waitFor(LOADED, 'the vault', 60000);

    // The item chosen with the mouse; Ctrl+P, then "Print anyway".
    await clickOn(page, `return document.querySelector('[data-desktop-list] [role=button][aria-label^="${ITEM.label},"]');`, 'the item');
    await page.waitFor(`return [...document.querySelectorAll('[role=heading]')].some((h) => h.textContent === ${JSON.stringify(ITEM.label)});`, 'its details');
    await page.key('ctrl+p');
    await page.waitFor('return !!document.querySelector("[role=alertdialog]");', 'the print question');
    await clickButton(page, 'Print anyway');

    // The print dialog: the file printer from the list once the list holds it, its file named in
    // the file chooser, Print.
    await waitUntil(() => shown('Print'), { what: 'the print dialog' });
    let dialog = await printDialogWhen(page, (d) => d.printers.includes(FILE_PRINTER) && d.focus !== null, 'the list of printers');
    await keysTo('Print', 'Tab');
    dialog = await printDialogWhen(page, (d) => d.focus === 'GtkTreeView', 'the list to take the focus');
    while (dialog.selected !== FILE_PRINTER) {
      const chosen = dialog.selected;
      await keysTo('Print', dialog.printers.indexOf(FILE_PRINTER) < dialog.printers.indexOf(chosen) ? 'Up' : 'Down');
      dialog = await printDialogWhen(page, (d) => d.selected !== chosen, 'the next printer to be chosen');
    }
    // After the list, the button that names the file.
    await keysTo('Print', 'Tab');
    await printDialogWhen(page, (d) => d.focus === 'GtkButton', 'the file button to take the focus');
    await keysTo('Print', 'space');
    await waitUntil(() => shown('Select a filename'), { what: 'the chooser of the file printer' });
    await keysTo('Select a filename', 'ctrl+a');
    await run('xdotool', ['type', '--delay', '20', pdf]);
    await keysTo('Select a filename', 'Return');
    await waitUntil(async () => !(await shown('Select a filename')), { what: 'the chooser to close' });
    await keysTo('Print', 'alt+p');
    await waitUntil(() => existsSync(pdf) && readFileSync(pdf).subarray(-8).includes('%%EOF'), { what: 'the printed file', timeoutMs: 30000 });

    // Every page rendered: white paper with dark ink.
    mkdirSync(paths.output, { recursive: true });
    await run('pdftoppm', ['-r', '100', pdf, join(page.home.home, 'page')]);
    await run('pdftoppm', ['-png', '-r', '100', pdf, join(paths.output, `printed-page-${look}`)]);
    const pages = readdirSync(page.home.home).filter((name) => name.startsWith('page'));
    assert.ok(pages.length >= 1, 'a page was printed');
    for (const name of pages) {
      const paper = paperAndInk(join(page.home.home, name));
      assert.ok(paper.white >= 0.95 && paper.darkInk >= 0.3, `${name}: white paper with dark text: ${JSON.stringify(paper)}`);
    }

    // Every row of the item, label and value, in order.
    const { stdout: text } = await run('pdftotext', [pdf, '-']);
    const lines = text.normalize('NFKC').split('\n').map((line) => line.trim()).filter(Boolean);
    const expected = [ITEM.label, 'Passwords', ...ROWS.flatMap(([label, value]) => [label, ...value.split('\n')])];
    assert.deepEqual(lines.slice(0, expected.length), expected);
    assert.match(lines.slice(expected.length).join(' '), /^Printed from Bryndlemar on .+ Keep this paper somewhere safe/);
  });
}
