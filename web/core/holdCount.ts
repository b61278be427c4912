// A count of holds: work in progress takes one, and whoever must wait for such work asks whether
// any is taken.

export interface HoldCount {
  /** Takes a hold; gives the function that releases it, which works once. */
  take(): () => void;
  held(): boolean;
}

export function holdCount(): HoldCount {
  let holds = 0;
  return {
    take() {
      holds += 1;
      let released = false;
      return () => {
        if (released) return;
        released = true;
        holds -= 1;
      };
    },
    held: () => holds > 0,
  };
}
