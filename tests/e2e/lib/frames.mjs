// What the X screen shows, frame after frame, read straight from the server (xwin frames): for
// tests of what appears for an instant, which a screenshot now and then would miss.
import { execFile, spawn } from 'node:child_process';
import { once } from 'node:events';
import { closeSync, fstatSync, mkdtempSync, openSync, readFileSync, readSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';

import { allowFor, paths, waitUntil, windowOnScreen } from './harness.mjs';

const run = promisify(execFile);

/** Microseconds of the monotonic clock, the one xwin stamps its frames with. */
export const nowUs = () => Number(process.hrtime.bigint() / 1000n);

/**
 * Starts recording the areas ({x, y, width, height, step}) as fast as the server gives them, for at
 * most maxMs (by default 30 s on a quiet machine, longer on a busy one). stop() ends it and
 * resolves with [{us, areas: [{columns, rows, rgb}]}]; stop({ frames, afterUs }) first waits until
 * that many frames taken after afterUs (nowUs) are recorded, however long the machine takes for them.
 */
export function startFrames(areas, { maxMs = allowFor(30000) } = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'bd-frames-'));
  const file = join(dir, 'frames');
  const args = ['frames', String(maxMs), file];
  for (const { x, y, width, height, step = 1 } of areas) args.push(...[x, y, width, height, step].map((n) => String(Math.round(n))));
  const child = spawn(paths.xwin, args, { stdio: 'ignore' });
  const ended = once(child, 'exit');
  // The frames counted so far, read from the file as it grows.
  const counted = { offset: 0, stamps: [] };
  const countAfter = (afterUs) => {
    let fd;
    try {
      fd = openSync(file, 'r');
    } catch {
      return 0;
    }
    try {
      const fresh = Buffer.alloc(Math.max(0, fstatSync(fd).size - counted.offset));
      readSync(fd, fresh, 0, fresh.length, counted.offset);
      const { frames, used } = parseFrames(fresh, areas.length);
      counted.offset += used;
      counted.stamps.push(...frames.map((frame) => frame.us));
    } finally {
      closeSync(fd);
    }
    return counted.stamps.filter((us) => us > afterUs).length;
  };
  return {
    async stop({ wait = false, frames = 0, afterUs = 0 } = {}) {
      if (frames > 0) {
        await waitUntil(() => child.exitCode !== null || countAfter(afterUs) >= frames, { what: `${frames} frames recorded`, intervalMs: 20 });
      }
      if (!wait && child.exitCode === null) child.kill('SIGTERM');
      const [code] = await ended;
      try {
        if (code !== 0) throw new Error(`xwin frames ended with ${code}`);
        return parseFrames(readFileSync(file), areas.length).frames;
      } finally {
        rmSync(dir, { recursive: true, force: true });
      }
    },
  };
}

/** Records the areas for durationMs; see startFrames. */
export async function recordFrames(durationMs, areas) {
  return startFrames(areas, { maxMs: durationMs }).stop({ wait: true });
}

// The frames of a recording of `areaCount` areas and the bytes they fill. A frame cut short at the
// end (the recording was ended, or is still being written) is left out.
function parseFrames(bytes, areaCount) {
  const frames = [];
  let at = 0;
  const line = () => {
    const end = bytes.indexOf(10, at);
    if (end < 0) return null;
    const text = bytes.subarray(at, end).toString('latin1');
    at = end + 1;
    return text.split(' ');
  };
  for (;;) {
    const start = at;
    const header = at < bytes.length ? line() : null;
    if (!header) return { frames, used: start };
    const [tag, us] = header;
    if (tag !== 'F') throw new Error(`frames: unexpected ${tag}`);
    const frame = { us: Number(us), areas: [] };
    while (frame.areas.length < areaCount) {
      const area = at < bytes.length ? line() : null;
      if (!area) return { frames, used: start };
      if (area[0] !== 'R') throw new Error(`frames: unexpected ${area[0]}`);
      const [columns, rows] = area.slice(1).map(Number);
      const size = columns * rows * 3;
      if (at + size > bytes.length) return { frames, used: start };
      frame.areas.push({ columns, rows, rgb: bytes.subarray(at, at + size) });
      at += size;
    }
    frames.push(frame);
  }
}

/** The share of an area's pixels that are near white (every channel 200 or more). */
export function lightShare({ rgb }) {
  let light = 0;
  for (let i = 0; i < rgb.length; i += 3) if (rgb[i] >= 200 && rgb[i + 1] >= 200 && rgb[i + 2] >= 200) light++;
  return light / (rgb.length / 3);
}

// The pixels that differ clearly from the area's most common colour: its text, on a plain field.
function inkOf({ rgb }) {
  const counts = new Map();
  for (let i = 0; i < rgb.length; i += 3) {
    const key = (rgb[i] << 16) | (rgb[i + 1] << 8) | rgb[i + 2];
    counts.set(key, (counts.get(key) ?? 0) + 1);
  }
  const field = [...counts].sort((a, b) => b[1] - a[1])[0][0];
  const fieldRgb = [field >> 16, (field >> 8) & 255, field & 255];
  const ink = [];
  for (let i = 0; i < rgb.length; i += 3) {
    if (Math.abs(rgb[i] - fieldRgb[0]) + Math.abs(rgb[i + 1] - fieldRgb[1]) + Math.abs(rgb[i + 2] - fieldRgb[2]) > 90) ink.push(i);
  }
  return ink;
}

/**
 * How much of what `shown` had written on it is still there in `later`: the share of its ink
 * pixels that `later` shows in the same colour. Near 1 while the same text shows, near 0 once gone.
 */
export function inkStillShown(shown, later) {
  const ink = inkOf(shown);
  if (ink.length === 0) throw new Error('the area shows no text');
  let same = 0;
  for (const i of ink) {
    if (Math.abs(shown.rgb[i] - later.rgb[i]) + Math.abs(shown.rgb[i + 1] - later.rgb[i + 1]) + Math.abs(shown.rgb[i + 2] - later.rgb[i + 2]) <= 30) same++;
  }
  return same / ink.length;
}

/** The main window's place on the screen and how far down the page starts in it (below the menu bar). */
export async function windowPlace(page) {
  return windowOnScreen(await page.eval('return { width: innerWidth, height: innerHeight };'), page.app);
}

/** A real click, through the X server, in the middle of the element that a function body returns. */
export async function clickOn(page, elementBody) {
  const rect = await page.eval(`const e = (() => { ${elementBody} })(); const r = e.getBoundingClientRect(); return { x: r.x + r.width / 2, y: r.y + r.height / 2 };`);
  const place = await windowPlace(page);
  await run('xdotool', ['mousemove', '--sync', String(Math.round(place.pageX + rect.x)), String(Math.round(place.pageY + rect.y)), 'click', '1']);
}

/**
 * Waits until the page shows something other than one plain colour, the host's cover: gives the
 * time it took in milliseconds.
 */
export async function waitForPageShown(page, { timeoutMs = 20000 } = {}) {
  const place = await windowPlace(page);
  const area = { x: place.pageX, y: place.pageY, width: place.width - (place.pageX - place.x), height: place.height - (place.pageY - place.y), step: 16 };
  const started = Date.now();
  while (Date.now() - started < allowFor(timeoutMs)) {
    const [frame] = await recordFrames(1, [area]);
    const { rgb } = frame.areas[0];
    for (let i = 3; i < rgb.length; i += 3) {
      if (rgb[i] !== rgb[0] || rgb[i + 1] !== rgb[1] || rgb[i + 2] !== rgb[2]) return Date.now() - started;
    }
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  throw new Error('the page stayed covered');
}
