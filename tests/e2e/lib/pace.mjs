// How long the whole-program tests wait for the program, on this machine now.

// A start of the test build, from its launch to the page's first screen, on a quiet machine of two
// cores (the median of several starts there).
const QUIET_START_MS = 2500;

/**
 * How much slower than a quiet machine this one is now: a start of the program measured at the
 * beginning of the run (run.sh hands it over as E2E_START_MS) against a quiet machine's start, never
 * below 1. Every wait for the program (its start, its page, its work) allows for it through
 * allowFor, so that a busy machine stretches the waits and a quiet one keeps them as they are.
 */
export const PACE = Math.max(1, (Number(process.env.E2E_START_MS) || 0) / QUIET_START_MS);

/** A wait of `ms` on a quiet machine, as long as this machine needs for the same. */
export const allowFor = (ms) => Math.round(ms * PACE);
