import { rmSync } from 'node:fs';

// How long a benchmark waits for the page to appear: a busy machine starts the web view slowly.
export const PAGE_WAIT_MS = 90_000;

// A measuring script that fails says so in one line, `<name>: failed (<why>)`, and exits 1;
// BENCH_VERBOSE=1 adds the stack.
export function failInOneLine(name) {
  const fail = (error) => {
    const why = (error instanceof Error ? error.message : String(error)).split('\n')[0];
    console.log(`${name}: failed (${why})`);
    if (process.env.BENCH_VERBOSE && error instanceof Error) console.error(error.stack);
    process.exit(1);
  };
  process.on('uncaughtException', fail);
  process.on('unhandledRejection', fail);
}

// Removes a scratch folder. The web view's helper processes can outlive the program by a moment
// and still write there, so it tries again for a few seconds, and a folder left behind is only
// noted: the figures are already measured.
export function removeTree(path) {
  try {
    rmSync(path, { recursive: true, force: true, maxRetries: 10, retryDelay: 300 });
  } catch (error) {
    console.error(`note: could not remove ${path}: ${error.message}`);
  }
}
