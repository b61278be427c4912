import { CHEAP_STEPS, cheapSteps, handBack, setPacing, sliceIsUp, SLICE_MS, sortedPaced } from './pacing';

afterEach(() => setPacing());

describe('pacing', () => {
  it('sorts as sort() does, also across its runs and with equal texts', async () => {
    const alphabet = ['a', 'b', 'B', 'é', '😀', 'notes/', 'credentials/', '0'];
    let seed = 7;
    const next = () => (seed = (seed * 1103515245 + 12345) % 2147483648);
    for (const size of [0, 1, 2047, 2048, 2049, 9000]) {
      const texts = Array.from({ length: size }, () => Array.from({ length: 1 + (next() % 4) }, () => alphabet[next() % alphabet.length]).join(''));
      expect(await sortedPaced(texts)).toEqual([...texts].sort());
    }
  });

  it('hands the thread back once a slice has passed on its clock, and begins a new slice after', async () => {
    let now = 1000;
    let handedBack = 0;
    setPacing({
      now: () => now,
      nextTask: async () => {
        handedBack += 1;
        now += 5;
      },
    });
    now += SLICE_MS - 1;
    expect(sliceIsUp()).toBe(false);
    now += 1;
    expect(sliceIsUp()).toBe(true);
    await handBack();
    expect(handedBack).toBe(1);
    expect(sliceIsUp()).toBe(false);

    // A long sort on a clock that moves with each look hands back along the way.
    setPacing({ now: () => (now += 1), nextTask: async () => void (handedBack += 1) });
    handedBack = 0;
    await sortedPaced(Array.from({ length: 20000 }, (_, i) => String((i * 7919) % 20000)));
    expect(handedBack).toBeGreaterThan(0);
  });

  it('looks at the clock for few of many cheap steps, and still hands back soon after a slice has passed', async () => {
    let now = 0;
    let looks = 0;
    const held: number[] = [];
    let began = 0;
    setPacing({
      now: () => ((looks += 1), now),
      nextTask: async () => {
        held.push(now - began);
        began = now;
      },
    });
    looks = 0;
    // Each step takes a tenth of a millisecond: 10,000 of them are 50 slices.
    const sliceUp = cheapSteps();
    for (let step = 0; step < 10_000; step++) {
      now += 0.1;
      if (sliceUp()) await handBack();
    }
    expect(looks).toBeLessThan(1_000);
    expect(held.length).toBeGreaterThan(30);
    // Each hand-back comes fewer than a hundred cheap steps after the slice was up.
    for (const ms of held) expect(ms).toBeGreaterThanOrEqual(SLICE_MS);
    for (const ms of held) expect(ms).toBeLessThan(SLICE_MS + 10);
  });

  it('counts the cheap steps of each loop on their own, also when two loops take turns', () => {
    let looks = 0;
    setPacing({ now: () => ((looks += 1), 0) });
    looks = 0;
    // One loop takes three steps for each of the other's.
    const loops = [
      { sliceUp: cheapSteps(), every: 1, steps: 0, looked: [] as number[] },
      { sliceUp: cheapSteps(), every: 3, steps: 0, looked: [] as number[] },
    ];
    for (let turn = 0; turn < 4 * CHEAP_STEPS; turn++) {
      for (const loop of loops) {
        if (turn % loop.every !== 0) continue;
        loop.steps += 1;
        const before = looks;
        loop.sliceUp();
        if (looks > before) loop.looked.push(loop.steps);
      }
    }
    expect(loops[0]?.looked).toEqual([1, 2, 3, 4].map((n) => n * CHEAP_STEPS));
    expect(loops[1]?.looked).toEqual([CHEAP_STEPS]);
  });
});
