/** This build is the desktop program; shared code asks before taking a phone-only path. */
export function isDesktop(): boolean {
  return true;
}
