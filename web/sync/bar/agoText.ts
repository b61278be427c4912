// How long ago something happened, in the words of the sync bar.

import { DESKTOP_COPY } from '../../desktop/copy';

const MINUTE_MS = 60_000;
const HOUR_MS = 60 * MINUTE_MS;
const DAY_MS = 24 * HOUR_MS;

/** "just now", then minutes, hours, "yesterday" from 24 to 47 hours, then days. */
export function agoText(at: number, now: number): string {
  const minutes = Math.floor((now - at) / MINUTE_MS);
  if (minutes < 1) return DESKTOP_COPY.sync.justNow;
  if (minutes < 60) return DESKTOP_COPY.sync.minutesAgo(minutes);
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return DESKTOP_COPY.sync.hoursAgo(hours);
  return DESKTOP_COPY.sync.daysAgo(Math.floor(hours / 24));
}

/** How many milliseconds after `now` agoText(at, …) next reads differently. */
export function agoTextChangesIn(at: number, now: number): number {
  const age = Math.max(0, now - at);
  const unit = age < HOUR_MS ? MINUTE_MS : age < DAY_MS ? HOUR_MS : DAY_MS;
  return (Math.floor(age / unit) + 1) * unit - (now - at);
}
