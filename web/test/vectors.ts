// Published test vectors for the crypto tests (tests/fixtures/wycheproof at the repository root).
import { readFileSync } from 'node:fs';
import { join } from 'node:path';

export const FIXTURES_DIR = join(__dirname, '..', '..', 'tests', 'fixtures');

export interface WycheproofTest {
  tcId: number;
  comment: string;
  flags: string[];
  result: 'valid' | 'invalid' | 'acceptable';
  [field: string]: unknown;
}

export interface WycheproofGroup {
  tests: WycheproofTest[];
  [field: string]: unknown;
}

/** The test groups of one Wycheproof file, e.g. "aes_gcm_test". */
export function wycheproof(name: string): WycheproofGroup[] {
  const file = JSON.parse(readFileSync(join(FIXTURES_DIR, 'wycheproof', `${name}.json`), 'utf8')) as { testGroups: WycheproofGroup[] };
  return file.testGroups;
}

export function hex(text: unknown): Uint8Array {
  if (typeof text !== 'string' || text.length % 2 !== 0) throw new Error(`Not hex: ${String(text)}`);
  const bytes = new Uint8Array(text.length / 2);
  for (let i = 0; i < bytes.length; i++) bytes[i] = parseInt(text.slice(i * 2, i * 2 + 2), 16);
  return bytes;
}

export function toHex(bytes: Uint8Array): string {
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}
