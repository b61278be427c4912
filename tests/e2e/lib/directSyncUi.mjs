// The direct sync as a user drives it, for a program started with startDirect (direct.mjs): the phone's
// vault put on the desktop, the unlock, the sync bar's phone action and the sheet's buttons pressed
// with real clicks through the X server, and the simulated phone as a child process that reads the
// code from a screenshot. Shared by the whole-program test and the direct-sync benchmark.
import { execFile, spawn } from 'node:child_process';
import { once } from 'node:events';
import { mkdirSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { promisify } from 'node:util';

import { startDirect } from './direct.mjs';
import { allowFor, paths, programWindow } from './harness.mjs';

const run = promisify(execFile);
const require = createRequire(import.meta.url);
const { load, useTransport } = require('./restore.cjs');

export const PASSWORD = 'correct horse battery staple';
export const SHEET = '[data-testid="phone-sync-sheet"]';
export const PHONE_ACTION = '[data-testid="sync-bar"] [role="button"][aria-label="Sync with your phone…"]';

export const call = (page) => async (cmd, args = {}) => {
  const reply = await page.eval(
    `return await window.webkit.messageHandlers.bryndlemar.postMessage({ cmd: ${JSON.stringify(cmd)}, args: ${JSON.stringify(JSON.stringify(args))} });`,
    { timeoutMs: 60000 },
  );
  if (reply && 'err' in reply) throw reply.err;
  return reply.ok;
};

// The phone's vault on the desktop as a restore leaves it: the vault and its keys, no items, sync off.
export async function vaultOnDesktop(page, state) {
  useTransport(call(page));
  const e = { ...load('sync', 'engine', 'index.ts'), ...load('core', 'database', 'desktopDatabase.ts'), ...load('core', 'database', 'migrations.ts') };
  const material = { salt: state.salt, wrappedDek: state.wrappedDek, verificationToken: state.verificationToken };
  await e.desktopImportCommands.begin(null);
  try {
    await e.runMigrations(new e.DesktopDatabase());
    await e.createLinkedVaultRow({ id: state.vaultId, name: state.vaultName, ...material });
    await e.adoptVaultKeys(state.vaultId, material, state.envelopeCounter);
    await e.desktopImportCommands.commit();
  } catch (error) {
    await e.desktopImportCommands.abort().catch(() => {});
    throw error;
  }
}

// A real click in the middle of the element, once it is there and enabled.
export async function click(page, selector) {
  const box = await page.waitFor(
    `const e = document.querySelector(${JSON.stringify(selector)}); if (!e || e.getAttribute('aria-disabled') === 'true') return null; const r = e.getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2, window.outerHeight - window.innerHeight];`,
    `${selector} to click`,
    30000,
  );
  const { stdout: geometry } = await run('xdotool', ['getwindowgeometry', await programWindow(page.app)]);
  const [, x, y] = /Position: (\d+),(\d+)/.exec(geometry).map(Number);
  await run('xdotool', ['mousemove', String(Math.round(x + box[0])), String(Math.round(y + box[2] + box[1])), 'click', '1']);
}

export const sheetButton = (label) => `${SHEET} [role="button"][aria-label="${label}"]`;
export const sheetText = (page) => page.eval(`return document.querySelector('${SHEET}')?.innerText ?? null;`);

export async function screenshot(page, name) {
  await page.eval('await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))); return 1;');
  mkdirSync(paths.output, { recursive: true });
  const file = join(paths.output, `direct-sync-${name}.png`);
  await run('import', ['-window', 'root', file]);
  return file;
}

// The simulated phone as a child process, reporting each step as a line; `tell` writes it one.
export function phone(t, args) {
  const child = spawn(process.execPath, [join(paths.root, 'tools/phone-sim/phone-sim.cjs'), 'direct', ...args], { stdio: ['pipe', 'pipe', 'inherit'] });
  t?.after(() => child.kill('SIGKILL'));
  // A line told to a phone that has ended goes nowhere.
  child.stdin.on('error', () => {});
  const lines = [];
  const waiters = new Set();
  createInterface({ input: child.stdout }).on('line', (line) => {
    lines.push(line);
    for (const wake of [...waiters]) wake();
  });
  const exit = once(child, 'exit').then(([code]) => code);
  return {
    lines,
    exit,
    tell(line) {
      child.stdin.write(`${line}\n`);
    },
    line(pattern, timeoutMs = 120000) {
      return new Promise((resolve, reject) => {
        const check = () => {
          const match = lines.map((line) => line.match(pattern)).find(Boolean);
          if (!match) return;
          waiters.delete(check);
          clearTimeout(timer);
          resolve(match);
        };
        const timer = setTimeout(() => {
          waiters.delete(check);
          reject(new Error(`the phone did not say ${pattern} (it said: ${lines.join(' | ')})`));
        }, allowFor(timeoutMs));
        waiters.add(check);
        check();
      });
    },
  };
}

// Opens the sheet (or starts again in it) and shows a code; gives the screenshot with its QR code.
export async function showCode(page, name, again = false) {
  if (again) await click(page, sheetButton('Sync again'));
  else {
    await click(page, PHONE_ACTION);
    await click(page, sheetButton('Show the code'));
  }
  await page.waitFor(`return !!document.querySelector('${SHEET} [role="img"][aria-label="Sync code for your phone to scan"]');`, 'the sync code', 30000);
  // The sheet fades in: a screenshot taken too early may hold a code too faint to read.
  for (let attempt = 1; ; attempt++) {
    const file = await screenshot(page, name);
    const read = await run('zbarimg', ['--raw', '-q', file]).then(({ stdout }) => stdout, () => '');
    if (read.includes('bryndlemar-sync:') || attempt === 10) return file;
    await new Promise((done) => setTimeout(done, 500));
  }
}

export async function sheetSays(page, text, timeoutMs = 120000) {
  await page.waitFor(`return document.querySelector('${SHEET}')?.innerText.includes(${JSON.stringify(text)}) ?? false;`, text, timeoutMs);
}

export async function openVault(t, state, { pageWaitMs = 30000 } = {}) {
  const page = await startDirect(t);
  t.after(async () => {
    page.app.child.kill('SIGKILL');
    await page.app.exit;
  });
  await page.waitFor('return !!document.querySelector(\'[data-testid="desktop-screen"]\');', 'the page', pageWaitMs);
  await vaultOnDesktop(page, state);
  // The page finds the vault it did not know of at its next start.
  await page.eval('location.reload(); return 1;');
  await page.waitFor('return document.activeElement?.getAttribute("aria-label") === "Master password";', 'the unlock screen', pageWaitMs);
  await page.type(PASSWORD);
  await page.key('Return');
  try {
    await page.waitFor(`return !!document.querySelector('${PHONE_ACTION}');`, 'the open vault', 60000);
  } catch (error) {
    // What the window shows instead tells a lost key from an unlock that never ended.
    await screenshot(page, 'vault-not-open').catch(() => {});
    const shows = await page.eval('return `${document.body.innerText.slice(0, 400)} (focus: ${document.activeElement?.getAttribute("aria-label")}, typed: ${document.activeElement?.value?.length})`;').catch(() => 'no answer');
    throw new Error(`${error.message}; the page shows: ${shows}`);
  }
  return page;
}

