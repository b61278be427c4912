// The desktop route of the sync benchmark: the real program opens a vault of 10,000 items and 200
// documents from the folder the simulated phone wrote (setup screen, folder dialog, unlock) and
// follows it; the phone changes 1,000 items and Sync is clicked, timed in the page from the press to
// "Updated just now, 1000 items changed.". The same change is passed by the engine-level pass of
// measure_sync.cjs (the page's engine run in Node on the test host) over the same folder in the same
// run, as the baseline. Then a fresh program opens a folder of 50,000 items and 1,000 documents, and
// the longest stretch for which its page's main thread did not come back to a waiting task during
// that first pass is taken. Runs inside a private X server and session bus (see bench/sync).
//
//   node bench/measure_sync_desktop.mjs   → the figures, one line each
import { mkdtempSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { startDirect } from '../tests/e2e/lib/direct.mjs';
import { BAR, click, openFromFolder, SYNC_BUTTON, updatedText, waitForBar } from '../tests/e2e/lib/folderSyncUi.mjs';
import { freshHome } from '../tests/e2e/lib/harness.mjs';
import { failInOneLine, removeTree } from './lib.mjs';

const require = createRequire(import.meta.url);
const engine = require('./measure_sync.cjs');

const ITEMS = Number(process.env.ITEMS || 10_000);
const DOCUMENTS = Number(process.env.DOCUMENTS || 200);
const DOC_BYTES = Number(process.env.DOC_BYTES || 32_768);
const CHANGED = Number(process.env.CHANGED || 1_000);
const RUNS = Number(process.env.RUNS || 3);
const FIXED = 18; // the items of every simulated vault, three documents among them
const LARGE_ITEMS = Number(process.env.LARGE_ITEMS || 50_000);
const LARGE_DOCUMENTS = Number(process.env.LARGE_DOCUMENTS || 1_000);
const GAP_GOAL_MS = 250;

// Arms a watch in the page: from the press on Sync to the bar showing the text after its run.
const armTimer = (text) => `
  window.__syncSeconds = null;
  let pressed = null;
  let running = false;
  document.querySelector(${JSON.stringify(SYNC_BUTTON)}).addEventListener('pointerdown', () => { pressed = performance.now(); }, { once: true, capture: true });
  const watch = new MutationObserver(() => {
    const shown = document.querySelector(${JSON.stringify(BAR)})?.innerText ?? '';
    if (pressed === null) return;
    if (shown.includes('Syncing…')) running = true;
    else if (running && shown.includes(${JSON.stringify(text)})) {
      window.__syncSeconds = (performance.now() - pressed) / 1000;
      watch.disconnect();
    }
  });
  watch.observe(document.body, { subtree: true, childList: true, characterData: true });
  return 1;`;

// Arms a watch in the page: a task queued again and again, and the longest time between two of
// its turns while the bar says "Syncing…", the first time it does.
const armGapWatch = `
  const w = (window.__gapWatch = { began: null, ended: null, last: performance.now(), longest: 0 });
  const tick = () => {
    const now = performance.now();
    if (w.began !== null) w.longest = Math.max(w.longest, now - w.last);
    w.last = now;
    if (w.ended === null) setTimeout(tick, 0);
  };
  setTimeout(tick, 0);
  const watch = new MutationObserver(() => {
    const shown = document.querySelector(${JSON.stringify(BAR)})?.innerText ?? '';
    if (w.began === null && shown.includes('Syncing…')) w.began = w.last = performance.now();
    else if (w.began !== null && !shown.includes('Syncing…')) { w.ended = performance.now(); watch.disconnect(); }
  });
  watch.observe(document.body, { subtree: true, childList: true, characterData: true });
  return 1;`;

const cleanups = [];
const t = { after: (fn) => cleanups.push(fn) };
failInOneLine('sync');

const scratch = mkdtempSync(join(tmpdir(), 'bd-bench-sync-desktop-'));
try {
  const folder = { dir: join(scratch, 'cloud'), state: join(scratch, 'phone.json') };
  engine.phone.runFolder({ ...folder, seed: 5, items: Math.max(0, ITEMS - FIXED - (DOCUMENTS - 3)), docs: DOCUMENTS - 3, docBytes: DOC_BYTES, vaultName: 'Bench' });
  let vault = engine.phone.expectedVault(engine.phone.loadPhoneState(folder.state));
  const dek = Buffer.from(vault.dek, 'base64');
  const items = vault.items.length;
  const documents = vault.items.filter((item) => item.kind === 'documents').length;

  // The engine-level copy, brought up to date once.
  const token = await engine.linkedDesktop(vault, folder.dir);
  engine.setDEK(new Uint8Array(dek));
  // Like the program, the engine takes an unchanged large file from its last run.
  const opened = new Map();
  const first = await engine.desktopRun(vault, token, new Uint8Array(dek), opened);
  if (first.applied !== items) throw new Error(`the engine's first pass gave ${JSON.stringify(first)}`);

  // The desktop's copy: opened from the folder, unlocked, and its first run done.
  const page = await startDirect(t, { home: freshHome(t), env: { BRYNDLEMAR_TEST_DIALOG_ANSWER: folder.dir } });
  await openFromFolder(page, vault.masterPassword);
  await waitForBar(page, updatedText(items), 600_000);

  const figures = { engine: [], desktop: [] };
  for (let round = 0; round < RUNS; round++) {
    engine.phone.runFolder({ ...folder, edit: CHANGED });
    vault = engine.phone.expectedVault(engine.phone.loadPhoneState(folder.state));

    const started = process.hrtime.bigint();
    const result = await engine.desktopRun(vault, token, new Uint8Array(dek), opened);
    figures.engine.push(engine.seconds(started));
    if (result.applied !== CHANGED || result.waiting !== 0) throw new Error(`the engine's pass gave ${JSON.stringify(result)}`);

    await page.eval(armTimer(updatedText(CHANGED)));
    await click(page, SYNC_BUTTON);
    figures.desktop.push(await page.waitFor('return window.__syncSeconds;', `"${updatedText(CHANGED)}"`, 120_000));
  }
  engine.wipeDEK();
  engine.fakeHost.uninstallFakeHost();

  const what = `${items.toLocaleString('en')} items, ${documents} documents, ${CHANGED.toLocaleString('en')} changed`;
  const base = engine.median(figures.engine);
  const desktop = engine.median(figures.desktop);
  console.log(`sync: s ${base.toFixed(3)} (engine-level folder pass, ${what}, median of ${RUNS})`);
  console.log(`sync: s ${desktop.toFixed(3)} (Sync clicked in the desktop to "Updated just now", same folder and change, median of ${RUNS})`);
  console.log(`sync: ratio ${(desktop / base).toFixed(2)} (desktop Sync over engine-level pass)`);
  for (const fn of cleanups.splice(0).reverse()) await fn();

  // A fresh program's first pass over a large folder, watched from the page.
  const large = { dir: join(scratch, 'large'), state: join(scratch, 'large-phone.json') };
  engine.phone.runFolder({ ...large, seed: 6, items: Math.max(0, LARGE_ITEMS - FIXED - (LARGE_DOCUMENTS - 3)), docs: LARGE_DOCUMENTS - 3, docBytes: DOC_BYTES, vaultName: 'Bench' });
  const largeVault = engine.phone.expectedVault(engine.phone.loadPhoneState(large.state));
  const largePage = await startDirect(t, { home: freshHome(t), env: { BRYNDLEMAR_TEST_DIALOG_ANSWER: large.dir } });
  await openFromFolder(largePage, largeVault.masterPassword, { onTyped: () => largePage.eval(armGapWatch) });
  await waitForBar(largePage, updatedText(largeVault.items.length), 1_800_000);
  const gap = await largePage.eval('const w = window.__gapWatch; return w.ended === null ? null : { longest: w.longest, run: w.ended - w.began };');
  if (!gap) throw new Error('the first pass over the large folder was not watched to its end');
  const largeWhat = `${largeVault.items.length.toLocaleString('en')} items, ${LARGE_DOCUMENTS.toLocaleString('en')} documents`;
  console.log(`sync: s ${(gap.run / 1000).toFixed(1)} (the desktop's first pass over ${largeWhat}, from "Syncing…" to its end)`);
  console.log(`sync: ms ${gap.longest.toFixed(0)} (longest gap of the page's main thread during the first pass over ${largeWhat}; goal at most ${GAP_GOAL_MS})`);
} finally {
  for (const fn of cleanups.reverse()) await fn();
  removeTree(scratch);
}
