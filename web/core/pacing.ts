// Work over a whole vault shares the page's one thread with input, painting and the host's answers:
// it hands the thread back once it has held it for a slice, so that the page answers throughout.
// A slice is measured in time, not in items: an item can cost a microsecond or a millisecond.

/** How long work may hold the page's thread before it hands it back, in milliseconds. */
export const SLICE_MS = 20;

interface Pacing {
  now: () => number;
  /** Resolves in a task of its own, after whatever waited for the thread. */
  nextTask: () => Promise<void>;
}

// A message to a fresh channel is a task without the clamp that nested timers get. Where there is
// no channel (the unit tests' document, which paints nothing) the work goes on at once, so that a
// test's turns do not depend on how fast the machine is.
function nextTask(): Promise<void> {
  if (typeof MessageChannel !== 'function') return Promise.resolve();
  return new Promise((resolve) => {
    const channel = new MessageChannel();
    channel.port1.onmessage = () => {
      channel.port1.close();
      resolve();
    };
    channel.port2.postMessage(null);
  });
}

const DEFAULT_PACING: Pacing = { now: () => performance.now(), nextTask };
let pacing: Pacing = DEFAULT_PACING;
let sliceBegan = pacing.now();

/** Whether the work has held the thread for a slice: it should `handBack` before it goes on. */
export function sliceIsUp(): boolean {
  return pacing.now() - sliceBegan >= SLICE_MS;
}

// Steps of a loop between two looks at the clock, for loops of steps that cost about as much as
// a look itself (a map of every item, a comparison of revisions).
export const CHEAP_STEPS = 64;

/**
 * `sliceIsUp` for one loop of such cheap steps, made before the loop starts: it looks at the clock
 * only at every CHEAP_STEPS-th of its own calls, so that a pass over a whole vault that finds
 * nothing to do does not pay a look per item. A count of its own, so that another loop running
 * between its steps neither hastens nor holds back its looks.
 */
export function cheapSteps(): () => boolean {
  let steps = 0;
  return () => {
    if (++steps < CHEAP_STEPS) return false;
    steps = 0;
    return sliceIsUp();
  };
}

/** Lets whatever waits for the thread run; a new slice begins once it is back. */
export async function handBack(): Promise<void> {
  await pacing.nextTask();
  sliceBegan = pacing.now();
}

// Runs this long are sorted natively in one go; a sort of a whole vault's keys is not.
const SORTED_RUN = 2048;

/** The texts in ascending order of their UTF-16 code units (as `sort()` gives them), sorted in paced steps. */
export async function sortedPaced(texts: readonly string[]): Promise<string[]> {
  let runs: string[][] = [];
  for (let start = 0; start < texts.length; start += SORTED_RUN) {
    runs.push(texts.slice(start, start + SORTED_RUN).sort());
    if (sliceIsUp()) await handBack();
  }
  while (runs.length > 1) {
    const merged: string[][] = [];
    for (let i = 0; i < runs.length; i += 2) {
      const a = runs[i] as string[];
      const b = runs[i + 1];
      if (!b) {
        merged.push(a);
        continue;
      }
      const out = new Array<string>(a.length + b.length);
      let x = 0;
      let y = 0;
      let k = 0;
      while (x < a.length && y < b.length) {
        // Equal texts keep their order, as a stable sort keeps them.
        out[k++] = (b[y] as string) < (a[x] as string) ? (b[y++] as string) : (a[x++] as string);
        if ((k & 1023) === 0 && sliceIsUp()) await handBack();
      }
      while (x < a.length) out[k++] = a[x++] as string;
      while (y < b.length) out[k++] = b[y++] as string;
      merged.push(out);
    }
    runs = merged;
  }
  return runs[0] ?? [];
}

/** For tests: another clock and another way to hand back; without an argument, the page's own. */
export function setPacing(next: Partial<Pacing> = {}): void {
  pacing = { ...DEFAULT_PACING, ...next };
  sliceBegan = pacing.now();
}
