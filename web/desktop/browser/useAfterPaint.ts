import { startTransition, useEffect, useState } from 'react';

/**
 * The value, late by one painted frame: a new value is taken up in a render that starts once the
 * frame after it has been painted, so that whatever changed with it reaches the screen first. None
 * (null) is taken up at once. The late render yields to input like any transition.
 */
export function useAfterPaint<T>(value: T | null): T | null {
  const [shown, setShown] = useState<T | null>(value);
  useEffect(() => {
    if (Object.is(shown, value)) return;
    let frame: number | null = null;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const take = () => {
      timer = null;
      startTransition(() => setShown(() => value));
    };
    // A task queued from a frame's callback runs once that frame has been painted.
    if (value !== null && typeof requestAnimationFrame === 'function') {
      frame = requestAnimationFrame(() => {
        frame = null;
        timer = setTimeout(take, 0);
      });
    } else {
      timer = setTimeout(take, 0);
    }
    return () => {
      if (frame !== null) cancelAnimationFrame(frame);
      if (timer !== null) clearTimeout(timer);
    };
  }, [value, shown]);
  return value === null ? null : shown;
}
