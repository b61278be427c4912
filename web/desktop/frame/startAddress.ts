// The desktop shows one screen, at /desktop, whatever address the page was loaded at (the window
// opens /index.html). Moving the address there before the router starts makes the first render
// the desktop screen itself rather than a redirect to it.

export const DESKTOP_PATH = '/desktop';

type Entries = Pick<History, 'state' | 'replaceState'>;

/** Replaces the page's history entry with the desktop route, unless the page is already there. */
export function startAtDesktop(pathname: string, entries: Entries): void {
  if (pathname === DESKTOP_PATH) return;
  entries.replaceState(entries.state, '', DESKTOP_PATH);
}
