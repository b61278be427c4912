// Small texts of the details pane.

export const SEPARATOR = ' \u00b7 ';

/** The non-empty parts, joined by the separator. */
export function joinParts(parts: readonly (string | null | undefined)[]): string {
  return parts.filter((part): part is string => typeof part === 'string' && part.trim() !== '').join(SEPARATOR);
}

/** "Updated" and the local date with a short month; empty for a time that cannot be read. */
export function updatedText(updatedAt: string): string {
  const time = Date.parse(updatedAt);
  if (Number.isNaN(time)) return '';
  const date = new Intl.DateTimeFormat(undefined, { day: 'numeric', month: 'short', year: 'numeric' }).format(new Date(time));
  return `Updated ${date}`;
}

/** Minutes and two-digit seconds: 75 seconds give 1:15. */
export function durationText(seconds: number): string {
  const whole = Math.round(seconds);
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, '0')}`;
}

const MIN_BULLETS = 8;
const MAX_BULLETS = 16;

/** The mask of a hidden secret: a bullet per character, at least 8 and at most 16. */
export function bullets(value: string): string {
  const count = Math.min(MAX_BULLETS, Math.max(MIN_BULLETS, Array.from(value).length));
  return '\u2022'.repeat(count);
}
