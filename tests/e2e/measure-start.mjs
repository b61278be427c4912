// How long a start of the program takes on this machine now: run.sh runs this once, in a desktop
// session like a test file's, before the files, and hands the figure to them (E2E_START_MS), so
// that their waits for a start, the page or the program's work allow for this machine's pace.
// Prints the median of a few starts, each on a fresh home, from the launch to the page's first
// screen, in milliseconds.
import { startDirect } from './lib/direct.mjs';
import { freshHome } from './lib/harness.mjs';

const STARTS = 3;
// Far longer than any start a test could live with: the figure must come even from a crawling machine.
const LONGEST_MS = 600_000;

const times = [];
for (let i = 0; i < STARTS; i++) {
  const cleanups = [];
  const t = { after: (fn) => cleanups.push(fn) };
  const began = performance.now();
  const page = await startDirect(t, { home: freshHome(t), timeoutMs: LONGEST_MS });
  await page.waitFor('return !!document.querySelector(\'[data-testid="desktop-screen"]\');', 'the page', LONGEST_MS);
  times.push(performance.now() - began);
  for (const cleanup of cleanups.reverse()) await cleanup();
}
times.sort((a, b) => a - b);
console.log(Math.round(times[Math.floor(times.length / 2)]));
