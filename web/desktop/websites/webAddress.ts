// Reading the parts of a saved web address that decide what may be opened and what is shown.

// A scheme followed by "://", in either letter case.
export const SCHEME_RE = /^[a-z][a-z0-9+.-]*:\/\//i;

export function getScheme(text: string): string | undefined {
  const match = SCHEME_RE.exec(text);
  return match ? match[0].slice(0, -3).toLowerCase() : undefined;
}

export function isWebUrl(text: string): boolean {
  const scheme = getScheme(text);
  return scheme === undefined || scheme === 'http' || scheme === 'https';
}

// The host of an address in lower case, or "" when there is none.
export function extractWebHost(text: string): string {
  let rest = getScheme(text) === undefined ? text : text.slice(text.indexOf('://') + 3);
  rest = rest.split(/[/?#]/, 1)[0] ?? '';
  rest = rest.slice(rest.lastIndexOf('@') + 1);
  if (rest.startsWith('[')) {
    const close = rest.indexOf(']');
    if (close >= 0) rest = rest.slice(0, close + 1);
  } else {
    const colon = rest.indexOf(':');
    if (colon >= 0) rest = rest.slice(0, colon);
  }
  return rest.toLowerCase();
}
