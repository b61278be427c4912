// The clock of a shown code: when it began waiting and the time now, ticking each second, for the
// countdown and the hint that comes after a while. Both start again with a new code.
import { useEffect, useState } from 'react';

export function useCodeClock(code: unknown): { waitingSince: number | null; now: number } {
  const [waitingSince, setWaitingSince] = useState<number | null>(null);
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (code === null) {
      setWaitingSince(null);
      return;
    }
    const began = Date.now();
    setWaitingSince(began);
    setNow(began);
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [code]);
  return { waitingSince, now };
}
