// Which saved web addresses the desktop opens, and the domain it names for them.
import { invoke } from '../../core/host/ipc';
import { registrableDomain } from './registrableDomain';
import { extractWebHost, getScheme } from './webAddress';

// Control characters, which browsers drop or refuse, and the backslash, which a browser reads as "/"
// (so "https://evil.example\@bank.example" opens evil.example).
const MISREAD_BY_BROWSERS = /[\\\x00-\x1f\x7f-\x9f]/;
const WORD_COLON = /^[a-z][a-z0-9+.-]*:/i;
const HOST_AND_PORT = /^(?:localhost|[^:/]*\.[^:/]+):\d+(?:\/|$)/i;

// The host a browser opens for the address, as the URL standard reads it.
function browserHost(url: string): string | undefined {
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    return undefined;
  }
  if (parsed.protocol !== 'http:' && parsed.protocol !== 'https:') return undefined;
  return parsed.hostname.replace(/\.$/, '');
}

// The domain shown beside a saved site must name the host the browser will open; an address that a
// browser reads differently from us is not offered at all.
function opensWhereShown(url: string): boolean {
  const shown = registrableDomain(url).host;
  const opened = browserHost(url);
  if (!shown || opened === undefined) return false;
  // Two spellings of one IPv6 address are the same place.
  if (shown.startsWith('[')) return opened.startsWith('[');
  return shown === opened;
}

function candidateUrl(trimmed: string): string | undefined {
  const scheme = getScheme(trimmed);
  if (scheme === undefined) {
    if (WORD_COLON.test(trimmed) && !HOST_AND_PORT.test(trimmed)) return undefined;
    return extractWebHost(trimmed) ? 'https://' + trimmed : undefined;
  }
  if (scheme !== 'http' && scheme !== 'https') return undefined;
  return extractWebHost(trimmed) ? trimmed : undefined;
}

// The address to open for a saved text, with "https://" put in front of a bare address; undefined
// when it is not a plain web address.
export function openableUrl(saved: string): string | undefined {
  const trimmed = saved.trim();
  if (!trimmed || /\s/.test(trimmed) || MISREAD_BY_BROWSERS.test(trimmed)) return undefined;
  const url = candidateUrl(trimmed);
  return url !== undefined && opensWhereShown(url) ? url : undefined;
}

// The domain to show for a saved address, always in ASCII form.
export function savedSiteDomain(saved: string): string | undefined {
  const url = openableUrl(saved);
  if (url === undefined) return undefined;
  const { host, etld1 } = registrableDomain(url);
  return etld1 ?? (host || undefined);
}

// True when the host handed the address to the desktop's browser.
export async function openSavedWebsite(saved: string): Promise<boolean> {
  const url = openableUrl(saved);
  if (url === undefined) return false;
  try {
    await invoke('open_saved_website', { url });
    return true;
  } catch {
    return false;
  }
}
