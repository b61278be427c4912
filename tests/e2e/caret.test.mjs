// The caret of the page's text fields blinks as the desktop's own fields do: after a key press, a
// click or the focus coming back, for the desktop's gtk-cursor-blink-timeout, and then it holds
// still, shown, until the next input; a desktop that wants no blinking gets a caret that never
// blinks. Watched on the screen, frame after frame, in the unlock screen's empty password field.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import { startDirect } from './lib/direct.mjs';
import { clickOn, recordFrames, windowPlace } from './lib/frames.mjs';
import { sleep } from './lib/harness.mjs';
import { buildVault, homeWithVault } from './lib/vaultFixture.mjs';

const FIELD = 'input[aria-label="Master password"]';
// Short, so the test need not wait the usual ten seconds; long enough to see a few blinks.
const TIMEOUT_S = 4;

let built;
async function unlockScreen(t, settings) {
  built ??= await buildVault();
  const home = homeWithVault(t, built);
  mkdirSync(join(home.home, 'config/gtk-3.0'), { recursive: true });
  writeFileSync(join(home.home, 'config/gtk-3.0/settings.ini'), `[Settings]\n${settings.join('\n')}\n`);
  const page = await startDirect(t, { home });
  await page.waitFor(`return document.activeElement === document.querySelector('${FIELD}');`, 'the unlock screen', 60000);
  return page;
}

// The start of the empty field, where its caret stands.
async function caretArea(page) {
  const rect = await page.eval(`const r = document.querySelector('${FIELD}').getBoundingClientRect(); return { x: r.x, y: r.y, height: r.height };`);
  const place = await windowPlace(page);
  return { x: place.pageX + rect.x, y: place.pageY + rect.y, width: 24, height: rect.height };
}

// For each frame of the next ms, whether the area shows the caret (dark ink on the light field).
async function caretShown(area, ms) {
  const frames = await recordFrames(ms, [area]);
  return frames.map(({ us, areas: [{ rgb }] }) => {
    for (let i = 0; i < rgb.length; i += 3) if (rgb[i] < 110 && rgb[i + 1] < 110 && rgb[i + 2] < 110) return { us, shown: true };
    return { us, shown: false };
  });
}

// What the frames showed, as "shown 0 ms, hidden 602 ms, …" from the first frame.
const told = (frames) =>
  frames
    .filter((frame, i) => i === 0 || frame.shown !== frames[i - 1].shown)
    .map((frame) => `${frame.shown ? 'shown' : 'hidden'} ${Math.round((frame.us - frames[0].us) / 1000)} ms`)
    .join(', ');
const blinks = (frames) => frames.some((f) => f.shown) && frames.some((f) => !f.shown);
const stillAndShown = (frames) => frames.length > 0 && frames.every((f) => f.shown);

// Two seconds in which every frame shows the caret, looked for until `withinMs` has passed.
async function untilStillAndShown(area, withinMs) {
  const end = Date.now() + withinMs;
  let seen = [];
  while (Date.now() < end) {
    seen = await caretShown(area, 2000);
    if (stillAndShown(seen)) return;
  }
  assert.fail(`the caret never held still and shown for 2 s (last: ${told(seen)})`);
}

// Counts, in the page, the events that show an input has arrived there: keys, the focus, presses.
const COUNT_ARRIVALS = `
  window.arrived = {};
  for (const name of ['keyup', 'focusin', 'pointerup']) addEventListener(name, () => { arrived[name] = (arrived[name] ?? 0) + 1; }, true);
  return true;`;

test('the caret blinks after each kind of input and then holds still, shown; a key typed then lands', async (t) => {
  const page = await unlockScreen(t, [`gtk-cursor-blink-timeout = ${TIMEOUT_S}`]);
  const area = await caretArea(page);
  await page.eval(COUNT_ARRIVALS);
  const inputs = [
    ['a key', () => page.key('x', 'BackSpace'), 'keyup', 2],
    ['the focus coming back', () => page.key('Tab', 'shift+Tab'), 'focusin', 2],
    ['a click', () => clickOn(page, `return document.querySelector('${FIELD}');`), 'pointerup', 1],
  ];
  for (const [what, input, event, count] of inputs) {
    await page.eval('window.arrived = {}; return true;');
    await input();
    // A busy machine takes a while to hand the input to the page; the caret starts anew when it does.
    await page.waitFor(`return (arrived.${event} ?? 0) >= ${count};`, `${what} in the page`);
    const blinking = await caretShown(area, 2000);
    assert.ok(blinks(blinking), `after ${what}, the caret blinks: ${told(blinking)}`);
    await sleep(TIMEOUT_S * 1000 - 2000);
    await untilStillAndShown(area, 20000);
    await page.type('ab');
    await page.waitFor(`return document.querySelector('${FIELD}').value === 'ab';`, `the keys typed at rest after ${what}`);
    await page.key('BackSpace', 'BackSpace');
    await page.waitFor(`return document.querySelector('${FIELD}').value === '';`, 'the field emptied');
  }
});

test('with blinking off on the desktop, the caret holds still, shown, from the first key', async (t) => {
  const page = await unlockScreen(t, ['gtk-cursor-blink = false']);
  const area = await caretArea(page);
  await page.key('x', 'BackSpace');
  const seen = await caretShown(area, 2000);
  assert.ok(stillAndShown(seen), `the caret holds still: ${told(seen)}`);
});
