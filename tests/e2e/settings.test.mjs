// The settings sheet in the real window: the appearance chosen there applies at once and outlives a
// restart of the program; "Match system" forgets it.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { test } from 'node:test';
import { promisify } from 'node:util';

import { freshHome, programWindow, saveScreenshot, waitUntil, withSession } from './lib/harness.mjs';

const run = promisify(execFile);
const SHEET = '[role=dialog][aria-label=Settings]';
const DARK_BACKGROUND = 'rgb(15, 20, 32)';
const LIGHT_BACKGROUND = 'rgb(248, 246, 241)';

// Settings… through the menu's accelerator, a real key press into the window.
async function openSettings(session) {
  await run('xdotool', ['windowfocus', '--sync', await programWindow()]);
  await run('xdotool', ['key', '--clearmodifiers', 'ctrl+comma']);
  await session.waitFor(SHEET);
}

const background = (session) =>
  session.execute('return getComputedStyle(document.querySelector("[data-testid=desktop-screen]")).backgroundColor');
const stored = (session) => session.execute('return localStorage.getItem("bryndlemar_desktop_appearance")');
const appearanceChosen = (session) =>
  session.execute('return document.querySelector("[role=radiogroup][aria-label=Appearance] [aria-checked=true]")?.getAttribute("aria-label") ?? null');
const choose = async (session, label) => session.clickOn(`[role=radiogroup][aria-label=Appearance] [aria-label="${label}"]`);

test('Dark turns the page dark at once and after a restart; Match system forgets it', async (t) => {
  const home = freshHome(t);
  await withSession(
    t,
    async (session) => {
      await session.waitFor('[data-testid="desktop-screen"]');
      assert.equal(await background(session), LIGHT_BACKGROUND);
      await openSettings(session);
      assert.equal(await appearanceChosen(session), 'Match system');
      await choose(session, 'Dark');
      await waitUntil(async () => (await background(session)) === DARK_BACKGROUND, { what: 'the page to turn dark' });
      await waitUntil(async () => (await stored(session)) === 'dark', { what: 'the choice to be stored' });
      await saveScreenshot(session, 'settings-dark');
    },
    { home },
  );
  await withSession(
    t,
    async (session) => {
      await session.waitFor('[data-testid="desktop-screen"]');
      await waitUntil(async () => (await background(session)) === DARK_BACKGROUND, { what: 'the stored appearance after the restart' });
      await openSettings(session);
      assert.equal(await appearanceChosen(session), 'Dark');
      await choose(session, 'Match system');
      await waitUntil(async () => (await background(session)) === LIGHT_BACKGROUND, { what: 'the page to follow the system again' });
      await waitUntil(async () => (await stored(session)) === null, { what: 'the stored choice to go' });
    },
    { home },
  );
});
