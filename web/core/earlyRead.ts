// A read started as the page's script starts, while the rest of the script loads, for the first
// render to take: it usually finds the answer there instead of drawing a placeholder first.

export interface EarlyRead<T> {
  answer: Promise<T>;
  /** The answer once it has arrived, so that a render can use it without waiting. */
  settled: T | null;
}

export interface EarlyReader<T> {
  /** Starts the read (anew, if one was started before). */
  start(): void;
  /** The started read's answer, if it has arrived and nobody has taken the read yet. */
  settled(): T | null;
  /** The started read, once: whoever comes later reads anew. */
  take(): EarlyRead<T> | null;
}

/** An early read of `read`, which must never reject. */
export function earlyReader<T>(read: () => Promise<T>): EarlyReader<T> {
  let early: EarlyRead<T> | null = null;
  return {
    start() {
      const started: EarlyRead<T> = { answer: read(), settled: null };
      void started.answer.then((value) => (started.settled = value));
      early = started;
    },
    settled: () => early?.settled ?? null,
    take() {
      const taken = early;
      early = null;
      return taken;
    },
  };
}
