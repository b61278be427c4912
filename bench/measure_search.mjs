// Search over a 10,000-item vault in the real window: real key presses (xdotool, through X and GTK)
// into the search field, each timed in the page from its keydown to the first frame painted after
// the list shows the new result; against a plain loop in the same page filtering the same items for
// the same queries. Then what the user sees: keys sent through the X server, each timed to the first
// change of the list on the screen, against a bare web view in a window beside it echoing the same
// keys into a text field, measured the same way, a word in one and then in the other. BENCH_VERBOSE=1
// prints every key's figures to stderr; BENCH_SAVE_REGION=<folder> keeps the watched part of the
// list as images.
import { execFile } from 'node:child_process';
import { mkdtempSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';

import { sleep, waitUntil, withSession } from '../tests/e2e/lib/harness.mjs';
import { homeWithVault } from '../tests/e2e/lib/vaultFixture.mjs';
import { PAGE_WAIT_MS, failInOneLine, removeTree } from './lib.mjs';
import { REGION, SCREEN_PACE_MS, focusOn, screenWords, stages, startEchoView, startProbe, windowOf } from './screen_keys.mjs';
import { buildVault } from './vault.mjs';

failInOneLine('search');

const run = promisify(execFile);
const require = createRequire(import.meta.url);
const { itemModel } = require('../tests/e2e/lib/restore.cjs');

const FRAME_MS = 16;
// Roughly a fast typist: the pause after each key, before its figures are fetched and the next key
// is typed.
const PACE_MS = 150;
const ROUNDS = 3;
// The plain loop is timed over this many runs at once: the page's clock counts whole milliseconds.
const BASELINE_RUNS = 10;
// xdotool key names, typed in this order: words narrowing and widening the results, two words, and
// back to no search (the section's own list).
const KEYS = [
  'l', 'o', 'g', 'i', 'n', 'space', '4', '2', 'BackSpace', 'BackSpace', 'BackSpace', 'BackSpace', 'BackSpace', 'BackSpace', 'BackSpace', 'BackSpace',
  '1', '2', '3', '4', 'BackSpace', 'BackSpace', 'BackSpace', 'BackSpace',
  'u', 's', 'e', 'r', '7', '7', 'BackSpace', 'BackSpace', 'BackSpace', 'BackSpace', 'BackSpace', 'BackSpace',
  '9', '9', '9', 'BackSpace', 'BackSpace', 'BackSpace',
];

const SEARCH_FIELD = 'input[aria-label="Search this vault. Shortcut: Control or Command F"]';
const PASSWORD_FIELD = 'input[aria-label="Master password"]';
const LOADED = 'return !!document.querySelector("[data-desktop-list] [role=list]") && !document.querySelector("[data-desktop-list] [aria-label=Loading]");';
const HEADING = 'return document.querySelector("[data-desktop-list] [role=heading]")?.textContent ?? null;';

// Where the list's heading starts: the watched region (REGION) covers it and the first rows, short
// of the list's right edge, where the scroll bar fades by itself.
const LIST_START = `
  const list = document.querySelector('[data-desktop-list]').getBoundingClientRect();
  const heading = document.querySelector('[data-desktop-list] [role=heading]').getBoundingClientRect();
  return { left: list.left, width: list.width, top: heading.top, innerWidth, innerHeight };`;

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const quantile = (values, q) => [...values].sort((a, b) => a - b)[Math.min(values.length - 1, Math.floor(values.length * q))];

function queries() {
  let text = '';
  return KEYS.map((key) => {
    text = key === 'BackSpace' ? text.slice(0, -1) : text + (key === 'space' ? ' ' : key);
    return text;
  });
}

// The instrument, installed in the page: a capture listener stamps the keydown; once the input
// event has been handled (the page's own handler runs before this listener) and the heading shows
// the count the plain loop predicts, the next frame is waited for.
const INSTALL = `
  const list = document.querySelector('[data-desktop-list]');
  const heading = () => list.querySelector('[role=heading]')?.textContent;
  let armed = null;
  addEventListener('keydown', () => { if (armed && armed.keydown === undefined) armed.keydown = performance.now(); }, true);
  const check = () => {
    const a = armed;
    if (!a || a.input === undefined || a.dom !== undefined || heading() !== a.expect) return;
    a.dom = performance.now();
    requestAnimationFrame(() => {
      a.frame = performance.now();
      // The web view does the frame's work on the page's thread (style, layout, painting) in the
      // task that runs its callbacks, so the first task to run after this one marks its end. A
      // message and a timer are both queued here and the first of them to run is taken: either
      // can be queued behind work the page queued before the frame (the message behind the
      // page's own pending messages, which then render the details pane), and would count that
      // work as part of the frame.
      const painted = () => {
        if (a.painted !== undefined) return;
        a.painted = performance.now();
        a.done();
      };
      const channel = new MessageChannel();
      channel.port1.onmessage = painted;
      channel.port2.postMessage(0);
      setTimeout(painted, 0);
    });
  };
  addEventListener('input', () => { if (armed && armed.keydown !== undefined && armed.input === undefined) { armed.input = performance.now(); check(); } });
  new MutationObserver(check).observe(list, { subtree: true, childList: true, characterData: true, attributes: true });
  window.__searchBench = {
    arm(expect) {
      armed = { expect };
      armed.result = new Promise((resolve) => { armed.done = resolve; });
    },
    wait(done) {
      const a = armed;
      const timer = setTimeout(() => done({ timeout: true, heading: heading(), keydown: a.keydown, input: a.input }), 5000);
      a.result.then(() => { clearTimeout(timer); done({ keydown: a.keydown, input: a.input, dom: a.dom, frame: a.frame, painted: a.painted }); });
    },
  };
  return true;`;

// The baseline: the items' searched fields, filtered by a plain loop doing the same matching (every
// word of the query, lower-cased, contained in some field, lower-cased), timed per query.
const BASELINE = `
  const [fields, queries, runs, done] = arguments;
  const filter = (query) => {
    const words = query.toLowerCase().split(/\\s+/).filter((word) => word !== '');
    const found = [];
    for (let i = 0; i < fields.length; i++) {
      const item = fields[i];
      let all = true;
      for (const word of words) {
        let any = false;
        for (const field of item) if (field.toLowerCase().includes(word)) { any = true; break; }
        if (!any) { all = false; break; }
      }
      if (all) found.push(i);
    }
    return found;
  };
  const result = queries.map((query) => {
    const times = [];
    let count = 0;
    for (let block = 0; block < 3; block++) {
      const start = performance.now();
      for (let r = 0; r < runs; r++) count = filter(query).length;
      times.push((performance.now() - start) / runs);
    }
    times.sort((a, b) => a - b);
    return { query, count, ms: times[1] };
  });
  done(result);`;

async function xdotool(...args) {
  await run('xdotool', args);
}

// Each key of the screen's words through the X server, timed to the list's first change on the
// screen; a key that leaves the list as it was (the same results) is typed but not timed. After
// each word, the same keys into the bare web view.
async function onScreen(session, fields, expectHeading, echo) {
  const words = screenWords();
  const counts = await session.executeAsync(BASELINE, fields, words.flat().map((k) => k.query), 1);
  const box = await session.execute(LIST_START);
  if (box.width < REGION.width + 20) throw new Error(`the list is ${box.width} px wide, too narrow for the watched region`);
  const window = await windowOf('Bryndlemar');
  // The web view fills the window below the menu bar.
  const start = { x: window.width - box.innerWidth + box.left + 1, y: window.height - box.innerHeight + box.top };
  const probe = await startProbe(window.id, start);
  const save = process.env.BENCH_SAVE_REGION;
  try {
    const origin = await session.execute('return performance.timeOrigin;');
    const times = [];
    const echoed = [];
    let before = { query: '', count: null };
    let i = 0;
    for (const word of words) {
      await focusOn(window.id);
      if (save && i === 0) await probe.save(join(save, 'search-list-before.ppm'));
      for (const { key, query } of word) {
        const { count } = counts[i];
        const expect = expectHeading(query, count);
        if ((query === '') !== (before.query === '') || count !== before.count) {
          await session.execute('window.__searchBench.arm(arguments[0]);', expect);
          const seen = await probe.key(key);
          if (seen === null) throw new Error(`the list on the screen did not change after typing "${query}"`);
          await sleep(SCREEN_PACE_MS);
          const stamp = await session.executeAsync('window.__searchBench.wait(arguments[0]);');
          if (stamp.timeout) throw new Error(`after typing "${query}" the heading reads ${stamp.heading}, not ${expect}`);
          times.push({ query, count, ...stages(seen, origin + stamp.keydown, origin + stamp.painted) });
        } else {
          await probe.type(key);
          await sleep(SCREEN_PACE_MS);
        }
        before = { query, count };
        await waitUntil(async () => (await session.execute(HEADING)) === expect, { what: `the heading ${expect} after typing "${query}"` });
        if (save && i === 0) await probe.save(join(save, 'search-list-first-key.ppm'));
        i++;
      }
      await focusOn(echo.id);
      for (const { key } of word) echoed.push(await echo.type(key));
    }
    return { times, echoed };
  } finally {
    await probe.close();
  }
}

async function measure(built, echo) {
  const { searchText } = itemModel();
  // The fields a search looks through, item by item, exactly as the page builds them.
  const fields = built.items.map((item) => searchText(item).split('\n'));
  const typed = queries();
  const home = homeWithVault(null, built);
  try {
    return await withSession(
      null,
      async (session) => {
        await session.type(await session.waitFor(PASSWORD_FIELD, PAGE_WAIT_MS), built.password + '\uE007');
        await waitUntil(() => session.execute(LOADED), { timeoutMs: 120000, what: 'the vault to load' });

        const baseline = await session.executeAsync(BASELINE, fields, typed, BASELINE_RUNS);
        const section = await session.execute(HEADING);
        const expectHeading = (query, count) => (query.trim() === '' ? section : `SEARCH RESULTS \u00b7 ${count}`);
        await xdotool('search', '--name', '^Bryndlemar$', 'windowfocus', '--sync');
        await xdotool('key', '--clearmodifiers', 'ctrl+f');
        await waitUntil(() => session.execute(`return document.activeElement?.matches('${SEARCH_FIELD}')`), { what: 'the search field to take focus' });
        await session.execute(INSTALL);
        await sleep(500);

        const keys = [];
        for (let round = 0; round < ROUNDS; round++) {
          for (let i = 0; i < KEYS.length; i++) {
            const expect = expectHeading(typed[i], baseline[i].count);
            await session.execute('window.__searchBench.arm(arguments[0]);', expect);
            await xdotool('key', '--clearmodifiers', KEYS[i]);
            // The figures are fetched after the pause, so that the driver's own script runs in the
            // page after the keystroke's frame rather than while the page is busy with it.
            await sleep(PACE_MS);
            const stamp = await session.executeAsync('window.__searchBench.wait(arguments[0]);');
            if (stamp.timeout) throw new Error(`after typing "${typed[i]}" the heading reads ${stamp.heading}, not ${expect}`);
            keys.push({ query: typed[i], count: baseline[i].count, baseline: baseline[i].ms, ...stamp });
          }
        }
        const screen = await onScreen(session, fields, expectHeading, echo);
        return { keys, baseline, screen };
      },
      { home },
    );
  } finally {
    removeTree(home.home);
  }
}

const scratch = mkdtempSync(join(tmpdir(), 'bd-bench-search-'));
let built;
try {
  built = await buildVault(scratch);
  const echoView = await startEchoView();
  let measured;
  try {
    measured = await measure(built, echoView);
  } finally {
    await echoView.close();
  }
  const { keys } = measured;
  const { times: screen, echoed: echo } = measured.screen;
  const painted = keys.map((k) => k.painted - k.keydown);
  const frame = keys.map((k) => k.frame - k.keydown);
  const loop = keys.map((k) => k.baseline);
  if (process.env.BENCH_VERBOSE) {
    for (const k of keys) {
      const at = (t) => (t - k.keydown).toFixed(0).padStart(4);
      console.error(`  ${JSON.stringify(k.query).padEnd(11)} ${String(k.count).padStart(6)} results: input${at(k.input)} list${at(k.dom)} frame${at(k.frame)} painted${at(k.painted)} ms; loop ${k.baseline.toFixed(2)} ms`);
    }
  }
  const ms = median(painted);
  const base = median(loop);
  const n = keys.length;
  const items = built.items.length.toLocaleString('en-US');
  console.log(`search: ms ${ms.toFixed(1)} (per keystroke, keydown to the first frame painted with the new list, median of ${n} keys, ${items} items)`);
  console.log(`search: ms ${median(frame).toFixed(1)} (per keystroke, keydown to the start of that frame, median)`);
  console.log(`search: ms ${quantile(painted, 0.9).toFixed(1)} (per keystroke, keydown to painted, 90th percentile; slowest ${Math.max(...painted).toFixed(0)})`);
  console.log(`search: ms ${base.toFixed(2)} (per keystroke, plain loop lower-casing and matching the same items' fields in the same page, median)`);
  console.log(`search: ratio ${(ms / base).toFixed(1)} (keystroke to painted list over plain-loop filter)`);
  console.log(
    `search: ms-per-key ${ms.toFixed(1)} (median of ${n} keys) / baseline ${base.toFixed(2)}, ratio ${(ms / base).toFixed(1)}, ` +
      `${ms <= FRAME_MS ? 'within' : 'over'} a ${FRAME_MS} ms frame`,
  );

  const stageText = (k) => `${k.ms.toFixed(1)} ms: to the page ${k.toPage.toFixed(1)}, in it ${k.inPage.toFixed(1)}, to the screen ${k.toScreen.toFixed(1)}`;
  if (process.env.BENCH_VERBOSE) {
    for (const k of screen) console.error(`  screen ${JSON.stringify(k.query).padEnd(7)} ${String(k.count).padStart(6)} results: ${stageText(k)}`);
    for (const k of echo) console.error(`  bare web view echo: ${stageText(k)}`);
  }
  const seen = screen.map((k) => k.ms);
  const echoed = echo.map((k) => k.ms);
  const onScreenMs = median(seen);
  const echoMs = median(echoed);
  const toScreen = (keys, who) =>
    `${median(keys.map((k) => k.toScreen)).toFixed(1)} (${who}: from the frame the page painted to the screen, median; ` +
    `in the page ${median(keys.map((k) => k.inPage)).toFixed(1)}, to the page ${median(keys.map((k) => k.toPage)).toFixed(1)})`;
  console.log(`search: ms ${onScreenMs.toFixed(1)} (per keystroke on the screen: key through the X server to the list's first changed pixels, median of ${seen.length} keys, ${items} items)`);
  console.log(`search: ms ${quantile(seen, 0.9).toFixed(1)} (per keystroke on the screen, 90th percentile; slowest ${Math.max(...seen).toFixed(0)})`);
  console.log(`search: ms ${toScreen(screen, 'per keystroke on the screen')}`);
  console.log(`search: ms ${echoMs.toFixed(1)} (bare web view: key through the X server to its echo in a text field on the screen, median of ${echoed.length} keys; 90th percentile ${quantile(echoed, 0.9).toFixed(1)})`);
  console.log(`search: ms ${toScreen(echo, 'bare web view')}`);
  console.log(`search: ratio ${(onScreenMs / echoMs).toFixed(2)} (keystroke to the list on the screen over the bare web view's echo, median)`);
  console.log(`search: ratio ${(quantile(seen, 0.9) / quantile(echoed, 0.9)).toFixed(2)} (the same, 90th percentile)`);
} finally {
  removeTree(scratch);
  if (built) removeTree(built.home.home);
}
