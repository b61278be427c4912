// A phone backup brought in the way a user does it: a vault is open, the backup file is dropped on
// the window, the passphrase is typed into the import sheet and Import is pressed. Shared by the
// import benchmark and the whole-program memory test; both also read the processes' resident sets.
import { execFile } from 'node:child_process';
import { appendFileSync, existsSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { promisify } from 'node:util';

import { startDirect } from './direct.mjs';
import { paths, waitUntil } from './harness.mjs';
import { programCopySteps, vaultRow } from './vault.mjs';

const run = promisify(execFile);
const PASSWORD_FIELD = 'input[aria-label="Master password"]';
const LOCK_BUTTON = '[role="button"][aria-label^="Lock"]';
const SHEET = '[data-testid="import-sheet"]';

// The length of a document's stored text, which is its payload in the backup: the phone keeps
// the base64 of a sealed blob of the file's base64.
const storedLength = (size) => 4 * Math.ceil((28 + 4 * Math.ceil(size / 3)) / 3);

/**
 * Writes a version-4 backup with the simulated phone. Gives its passphrase, its size in bytes and
 * the length of its largest payload.
 */
export async function writeBackup(file, { seed = 1, items = 0, docMb = 0, largestMb = null } = {}) {
  const expected = `${file}.expected.json`;
  const args = [join(paths.root, 'tools/phone-sim/phone-sim.cjs'), 'backup', '--version', '4', '--seed', String(seed),
    '--items', String(items), '--doc-mb', String(docMb), '--out', file, '--expected', expected];
  if (largestMb !== null) args.push('--doc-max-mb', String(largestMb));
  const { stdout } = await run('node', args, { maxBuffer: 1 << 20 });
  const vault = JSON.parse(readFileSync(expected, 'utf8')).expected;
  rmSync(expected);
  const files = [...vault.documents.map((d) => d.file), ...vault.messages.flatMap((m) => [m.file, m.thumbnail].filter(Boolean))];
  return {
    passphrase: JSON.parse(stdout).passphrase,
    bytes: statSync(file).size,
    largestPayload: Math.max(...files.map((f) => storedLength(f.size))),
  };
}

let asked = 0;

// Runs a function body in the page like page.eval, but each answer carries its own tag: a page kept
// busy by an import answers late, and a late answer must not pass for the answer to a later question.
export async function ask(page, body, { timeoutMs = 10000 } = {}) {
  const tag = `${process.pid}.${++asked}`;
  const control = page.env.BRYNDLEMAR_TEST_CONTROL;
  const wrapped = `try { return { tag: '${tag}', value: await (async () => { ${body} })() }; } catch (e) { return { tag: '${tag}', error: String(e) }; }`;
  appendFileSync(control, `eval ${wrapped.replace(/\n/g, ' ')}\n`);
  page.app.child.kill('SIGUSR2');
  const results = `${control}.result`;
  const answer = await waitUntil(
    () => {
      if (!existsSync(results)) return null;
      for (const line of readFileSync(results, 'utf8').split('\n')) {
        if (!line.includes(tag)) continue;
        const parsed = JSON.parse(line);
        if (parsed?.tag === tag) return parsed;
      }
      return null;
    },
    { timeoutMs, what: 'the page to answer' },
  );
  if ('error' in answer) throw new Error(`page: ${answer.error}`);
  return answer.value;
}

/** Waits until a function body gives something truthy in the page, asking again after each second without an answer. */
export function askUntil(page, body, what, timeoutMs = 15000) {
  return waitUntil(async () => {
    try {
      return await ask(page, body, { timeoutMs: 1000 });
    } catch {
      return null;
    }
  }, { timeoutMs, what });
}

const call = (page, cmd, args = {}) =>
  ask(
    page,
    `return await window.webkit.messageHandlers.bryndlemar.postMessage({ cmd: ${JSON.stringify(cmd)}, args: ${JSON.stringify(JSON.stringify(args))} });`,
  );

/**
 * Starts the program on the given home with one vault in its copy and unlocks it with real key
 * presses. `t` is a test context, or anything with an `after` that collects clean-ups.
 */
export async function startUnlocked(t, home, password = 'right password') {
  const page = await startDirect(t, { home });
  await askUntil(page, 'return !!document.querySelector(\'[data-testid="desktop-screen"]\');', 'the page');
  const steps = [['db_import_begin', { snapshotFor: null }], ...programCopySteps(vaultRow('Home', password)), ['db_import_commit', {}]];
  for (const [cmd, args] of steps) {
    const result = await call(page, cmd, args);
    if (!result || !('ok' in result)) throw new Error(`${cmd}: ${JSON.stringify(result)}`);
  }
  // The vault list is read when the page loads.
  await ask(page, 'window.__before = true; setTimeout(() => location.reload(), 50); return 1;');
  await askUntil(page, `return !window.__before && document.activeElement === document.querySelector('${PASSWORD_FIELD}');`, 'the unlock screen');
  await page.type(password);
  await page.key('Return');
  await askUntil(page, `return !!document.querySelector('${LOCK_BUTTON}');`, 'the open vault', 30000);
  return page;
}

/**
 * Drops the backup on the window, types its passphrase into the import sheet and presses Import
 * once the review shows. The page times both steps itself: from the passphrase's Enter to the
 * review, and from the press on Import to "Import done.". `onImportStart` runs just before the
 * press. Gives {openSeconds, importSeconds, text}.
 */
export async function importThroughSheet(page, file, passphrase, { onImportStart = async () => {}, timeoutMs = 600000 } = {}) {
  await page.act(`drop ${file}`);
  await askUntil(page, `return document.activeElement?.closest('${SHEET}') && document.activeElement.type === 'password';`, 'the passphrase field');
  const importButton = `${SHEET} [role="button"][aria-label="Import"]`;
  const reviewShown = `!!document.querySelector('${importButton}') || !!document.querySelector('${SHEET} [role="alert"]')`;
  // The review is noted by the page as soon as it shows, not when the next poll comes round.
  await ask(
    page,
    `const t = window.__importTimes = {};
     document.addEventListener('keydown', (e) => { if (e.key === 'Enter' && t.open === undefined) t.open = performance.now(); }, true);
     const watch = new MutationObserver(() => {
       if (t.open !== undefined && t.review === undefined && (${reviewShown})) { t.review = performance.now(); watch.disconnect(); }
     });
     watch.observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
     return 1;`,
  );
  await page.type(passphrase);
  await page.key('Return');
  await askUntil(page, 'return window.__importTimes.review !== undefined;', 'the review', 60000);
  const shown = await ask(
    page,
    `const button = document.querySelector('${importButton}');
     return button ? { ready: button.getAttribute('aria-disabled') !== 'true' } : { alert: document.querySelector('${SHEET} [role="alert"]').textContent };`,
  );
  if (!shown.ready) throw new Error(`the review offers no import: ${JSON.stringify(shown)}`);
  await onImportStart();
  // The outcome is noted by the page as soon as it shows, not when the next poll comes round.
  await ask(
    page,
    `const t = window.__importTimes;
     const sheet = document.querySelector('${SHEET}');
     const watch = new MutationObserver(() => {
       const alert = sheet.querySelector('[role="alert"]');
       if (alert && !sheet.querySelector('[role="progressbar"]')) { t.end = performance.now(); t.text = alert.textContent; watch.disconnect(); }
     });
     watch.observe(sheet, { subtree: true, childList: true, characterData: true });
     t.start = performance.now();
     document.querySelector('${importButton}').click();
     return 1;`,
  );
  const times = await askUntil(page, 'const t = window.__importTimes; return t.end !== undefined ? t : null;', 'the end of the import', timeoutMs);
  return { openSeconds: (times.review - times.open) / 1000, importSeconds: (times.end - times.start) / 1000, text: times.text };
}

function statusField(pid, name) {
  const match = new RegExp(`^${name}:\\s+(\\d+) kB`, 'm').exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
  return match ? Number(match[1]) * 1024 : 0;
}

/** Resident set of a process now and at its peak, in bytes. */
export function residentSet(pid) {
  return { now: statusField(pid, 'VmRSS'), peak: statusField(pid, 'VmHWM') };
}

/** Starts a new peak for the process: its peak becomes its resident set now. */
export function resetPeak(pid) {
  writeFileSync(`/proc/${pid}/clear_refs`, '5');
}

/** Samples the resident sets of some processes every few milliseconds until stopped; gives the highest of each. */
export function sampleResidentSets(pids, everyMs = 25) {
  const highest = new Map(pids.map((pid) => [pid, 0]));
  const take = () => {
    for (const pid of pids) {
      try {
        highest.set(pid, Math.max(highest.get(pid), statusField(pid, 'VmRSS')));
      } catch {
        // A process that has ended keeps the highest value it had.
      }
    }
  };
  take();
  const timer = setInterval(take, everyMs);
  return () => {
    clearInterval(timer);
    take();
    return highest;
  };
}
