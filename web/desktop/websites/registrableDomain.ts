// The registrable domain of a web address (the name a person registers under a public suffix), worked
// out with the embedded Public Suffix List and the rules for internationalised names.
import punycode from 'punycode/';

import { PSL_RULES } from './publicSuffixData';
import { extractWebHost, getScheme } from './webAddress';

export interface DomainInfo {
  // Lower-case ASCII, internationalised labels in punycode, an IPv6 address in brackets; "" when invalid.
  host: string;
  // Absent for an IP address, a host that is itself a public suffix, or an invalid host.
  etld1?: string;
}

// Characters that draw nothing and so could hide inside a name that looks like another.
export const INVISIBLE_CHARACTERS =
  /[\u00ad\u034f\u061c\u115f\u1160\u17b4\u17b5\u180b-\u180f\u200b-\u200f\u202a-\u202e\u2060-\u206f\u3164\ufe00-\ufe0f\ufeff\uffa0]/;

const MAX_HOST_LENGTH = 253;
// White space, the backslash and control characters (C1 too: browsers and the host refuse them alike).
const FORBIDDEN_IN_ADDRESS = /[\s\\\x00-\x1f\x7f-\x9f]/;
const CONTROL = /[\x00-\x1f\x7f-\x9f]/;
// A word and a colon that is not a port: "mailto:x" fails, "example.com:8080/" does not.
const WORD_COLON_NOT_PORT = /^[a-z][a-z0-9+.-]*:(?!\d*(?:[/?#]|$))/i;
const IDEOGRAPHIC_DOTS = /[\u3002\uff0e\uff61]/g;
const NON_ASCII = /[^\x00-\x7f]/;
const ASCII_LABEL = /^[a-z0-9_-]{1,63}$/;
const IP_LAST_LABEL = /^(?:\d+|0x[0-9a-f]*)$/;

interface RuleSets {
  normal: Set<string>;
  wildcardParents: Set<string>;
  exceptions: Set<string>;
}

let rules: RuleSets | undefined;

// Expanded from the packed table on the first lookup and kept for the life of the page.
function ruleSets(): RuleSets {
  if (rules) return rules;
  const built: RuleSets = { normal: new Set(), wildcardParents: new Set(), exceptions: new Set() };
  for (const line of PSL_RULES.split('\n')) {
    const colon = line.indexOf(':');
    const parent = line.slice(0, colon);
    const under = (label: string) => (parent ? `${label}.${parent}` : label);
    for (const item of line.slice(colon + 1).split(',')) {
      if (item === '*') built.wildcardParents.add(parent);
      else if (item.startsWith('!')) built.exceptions.add(under(item.slice(1)));
      else built.normal.add(under(item));
    }
  }
  rules = built;
  return built;
}

// The number of labels of the public suffix of a host; the longest matching rule wins and an
// exception beats every other rule.
function publicSuffixLength(labels: string[]): number {
  const { normal, wildcardParents, exceptions } = ruleSets();
  const k = labels.length;
  for (let i = 0; i < k; i++) {
    if (exceptions.has(labels.slice(i).join('.'))) return k - i - 1;
  }
  for (let i = 0; i < k; i++) {
    if (normal.has(labels.slice(i).join('.'))) return k - i;
    if (i < k - 1 && wildcardParents.has(labels.slice(i + 1).join('.'))) return k - i;
  }
  return 1;
}

// A hand-written "xn--" label must be exactly what encoding its decoded form gives back, so that the
// name shown cannot stand for a different one.
function isCanonicalPunycode(ascii: string): boolean {
  let decoded: string;
  try {
    decoded = punycode.decode(ascii.slice(4));
  } catch {
    return false;
  }
  return (
    decoded !== '' &&
    decoded !== ascii &&
    NON_ASCII.test(decoded) &&
    decoded === decoded.toLowerCase() &&
    !INVISIBLE_CHARACTERS.test(decoded) &&
    !decoded.includes('.') &&
    !/\s/.test(decoded) &&
    !CONTROL.test(decoded) &&
    'xn--' + punycode.encode(decoded) === ascii
  );
}

function asciiLabel(label: string): string | undefined {
  if (label === '') return undefined;
  const ascii = NON_ASCII.test(label) ? 'xn--' + punycode.encode(label) : label;
  if (!ASCII_LABEL.test(ascii)) return undefined;
  if (ascii.startsWith('xn--') && !isCanonicalPunycode(ascii)) return undefined;
  return ascii;
}

function hostOf(text: string): string | undefined {
  const trimmed = text.trim();
  if (!trimmed || FORBIDDEN_IN_ADDRESS.test(trimmed) || INVISIBLE_CHARACTERS.test(trimmed)) return undefined;
  const scheme = getScheme(trimmed);
  if (scheme !== undefined ? scheme !== 'http' && scheme !== 'https' : WORD_COLON_NOT_PORT.test(trimmed)) {
    return undefined;
  }
  return extractWebHost(trimmed) || undefined;
}

function compute(text: unknown): DomainInfo | undefined {
  if (typeof text !== 'string') return undefined;
  let host = hostOf(text);
  if (host === undefined) return undefined;

  if (host.startsWith('[')) {
    const inner = host.endsWith(']') ? host.slice(1, -1) : '';
    return inner.includes(':') && /^[0-9a-f:.]+$/.test(inner) ? { host } : undefined;
  }

  host = host.replace(IDEOGRAPHIC_DOTS, '.');
  if (NON_ASCII.test(host)) host = host.normalize('NFKC');
  host = host.toLowerCase();
  if (host.endsWith('.')) host = host.slice(0, -1);
  if (host === '' || host.length > MAX_HOST_LENGTH) return undefined;

  const labels: string[] = [];
  for (const label of host.split('.')) {
    const ascii = asciiLabel(label);
    if (ascii === undefined) return undefined;
    labels.push(ascii);
  }
  const asciiHost = labels.join('.');
  if (asciiHost.length > MAX_HOST_LENGTH) return undefined;

  if (IP_LAST_LABEL.test(labels[labels.length - 1] ?? '')) return { host: asciiHost };
  const suffixLength = publicSuffixLength(labels);
  if (labels.length <= suffixLength) return { host: asciiHost };
  return { host: asciiHost, etld1: labels.slice(-(suffixLength + 1)).join('.') };
}

// Never fails: anything that is not a valid web host gives the empty result.
export function registrableDomain(text: unknown): DomainInfo {
  try {
    return compute(text) ?? { host: '' };
  } catch {
    return { host: '' };
  }
}
