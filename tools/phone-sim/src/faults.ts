// The damaged backups the simulated phone can write, each with what the desktop must answer, and a
// few harmless variations that must restore all the same. The texts are the desktop's own.

import type { ContainerOverrides, StreamOverrides } from './formats';
import type { FixtureOptions, JsonObject, Payload } from './vault';

export type Expectation =
  | { outcome: 'restored'; skippedIds: string[] }
  | { outcome: 'error'; code: string; message: string; stage: 'open' | 'import' };

export interface Fault {
  versions: readonly number[];
  expect(version: number, manifest: JsonObject): Expectation;
  fixture?: Partial<FixtureOptions>;
  manifest?(manifest: JsonObject): void;
  payloads?(payloads: Payload[], manifest: JsonObject): Payload[];
  /** The file is sealed under this passphrase, not the one handed to the reader. */
  sealPassphrase?: string;
  container?: ContainerOverrides;
  stream?: StreamOverrides;
  lines?(lines: string[]): string[];
  bytes?(bytes: Buffer, version: number): Buffer;
  crlf?: boolean;
}

const ALL = [1, 2, 3, 4] as const;
const CONTAINER = [1, 2, 3] as const;
const STREAM = [4] as const;

const DAMAGED = 'This backup file is damaged or incomplete, so nothing was restored.';
const WRONG_PASSPHRASE = 'Incorrect backup passphrase';
const INVALID_FORMAT = 'Invalid backup file format';
const NEWER_KDF = 'This backup was made by a newer version of Bryndlemar. Please update Bryndlemar to open it.';

const atOpen = (code: string, message: string): Expectation => ({ outcome: 'error', code, message, stage: 'open' });
const atImport = (code: string, message: string): Expectation => ({ outcome: 'error', code, message, stage: 'import' });
const structure = (what: string) => atOpen('corrupt', `Invalid backup data structure: ${what}`);
const restored: Expectation = { outcome: 'restored', skippedIds: [] };

type Entry = JsonObject & { id: string };
const list = (manifest: JsonObject, name: string) => manifest[name] as Entry[];

// One base64 letter in the middle of a text changed to another, keeping the line well-formed.
function flipLetter(text: string, at: number): string {
  const letter = text[at] === 'A' ? 'B' : 'A';
  return text.slice(0, at) + letter + text.slice(at + 1);
}

export const FAULTS: Record<string, Fault> = {
  'wrong-passphrase': { versions: ALL, expect: () => atOpen('wrong_passphrase', WRONG_PASSPHRASE), sealPassphrase: 'a different passphrase' },
  'newer-version': {
    versions: ALL,
    expect: () => atOpen('unsupported_version', 'Backup version 5 is not supported. Please update Bryndlemar.'),
    container: { version: 5 },
    stream: { version: 5 },
  },
  'not-a-backup': {
    versions: ALL,
    expect: () => atOpen('invalid_format', 'Not a valid Bryndlemar backup file'),
    container: { magic: 'XXXX' },
    stream: { magic: 'XXXX' },
  },
  'not-json': { versions: ALL, expect: () => atOpen('invalid_format', INVALID_FORMAT), bytes: () => Buffer.from('PK\u0003\u0004 not a backup\n', 'latin1') },
  truncated: {
    versions: ALL,
    expect: (version) => (version === 4 ? atImport('corrupt', DAMAGED) : atOpen('invalid_format', INVALID_FORMAT)),
    bytes: (bytes) => bytes.subarray(0, Math.floor(bytes.length * 0.6)),
  },
  tampered: {
    versions: ALL,
    expect: (version) => (version === 4 ? atImport('corrupt', DAMAGED) : atOpen('wrong_passphrase', WRONG_PASSPHRASE)),
    bytes: (bytes, version) => {
      const text = bytes.toString('latin1');
      if (version < 4) return Buffer.from(flipLetter(text, text.indexOf('"payload":"') + 200), 'latin1');
      // Inside the frame of the one-frame document (the fourth line).
      let at = 0;
      for (let line = 0; line < 3; line++) at = text.indexOf('\n', at) + 1;
      return Buffer.from(flipLetter(text, at + 1000), 'latin1');
    },
  },
  'corrupt-manifest': {
    versions: ALL,
    expect: (version) => (version === 4 ? atOpen('corrupt', DAMAGED) : atOpen('corrupt', 'Backup data is corrupted')),
    container: { manifestText: '{"version":1,' },
    stream: { headerText: '{"manifest":' },
  },
  'missing-vault-data': {
    versions: ALL,
    expect: () => structure('missing vault security data'),
    manifest: (m) => delete (m.vault as JsonObject).salt,
  },
  'bad-record-kind': {
    versions: [2, 3, 4],
    expect: () => structure('malformed record'),
    manifest: (m) => ((list(m, 'records')[0] as JsonObject).kind = 'diary'),
  },
  'duplicate-document-id': {
    versions: ALL,
    expect: () => structure('duplicate item id'),
    manifest: (m) => ((list(m, 'documents')[1] as Entry).id = (list(m, 'documents')[0] as Entry).id),
  },
  'thumb-clash': {
    versions: [2, 3, 4],
    expect: () => structure('duplicate item id'),
    manifest: (m) => ((list(m, 'documents')[1] as Entry).id = `${(list(m, 'messages')[1] as Entry).id}-thumb`),
  },
  // Mended faults: each of these used to pass the checks and fail later in a misleading way.
  'duplicate-item-id': {
    versions: ALL,
    expect: () => structure('duplicate item id'),
    manifest: (m) => ((list(m, 'credentials')[1] as Entry).id = (list(m, 'credentials')[0] as Entry).id),
  },
  'missing-timestamps': {
    versions: ALL,
    expect: () => structure('malformed entry in notes'),
    manifest: (m) => delete (list(m, 'notes')[0] as JsonObject).created_at,
  },
  'bad-file-value': {
    versions: CONTAINER,
    expect: () => structure('files is missing or malformed'),
    container: { fileValue: (key, text) => (key.endsWith('-thumb') ? text : null) },
  },
  'short-dek': { versions: ALL, expect: () => structure('missing vault security data'), fixture: { dekBytes: 16 } },
  // Version 4 only.
  'kdf-iterations': { versions: STREAM, expect: () => atOpen('unsupported_version', NEWER_KDF), stream: { iterations: 300_000 } },
  'kdf-name': { versions: STREAM, expect: () => atOpen('unsupported_version', NEWER_KDF), stream: { kdfName: 'scrypt' } },
  'bad-check': {
    versions: STREAM,
    expect: () => atOpen('wrong_passphrase', WRONG_PASSPHRASE),
    stream: { check: Buffer.alloc(32, 7).toString('base64') },
  },
  'short-id': { versions: STREAM, expect: () => atOpen('corrupt', DAMAGED), stream: { idBytes: 15 } },
  'unpadded-salt': { versions: STREAM, expect: () => atOpen('corrupt', DAMAGED), stream: { unpaddedSalt: true } },
  'bad-chunks': {
    versions: STREAM,
    expect: () => atOpen('corrupt', DAMAGED),
    stream: { entries: (entries) => void ((entries[0] as { chunks: number }).chunks += 1) },
  },
  'duplicate-payload-entry': {
    versions: STREAM,
    expect: () => atOpen('corrupt', DAMAGED),
    stream: { entries: (entries) => void ((entries[1] as { key: string }).key = (entries[0] as { key: string }).key) },
  },
  'spaced-header': {
    versions: STREAM,
    expect: () => atOpen('invalid_format', INVALID_FORMAT),
    lines: (lines) => [(lines[0] as string).replace('"magic":"BDVT",', '"magic": "BDVT",'), ...lines.slice(1)],
  },
  'swapped-frames': {
    versions: STREAM,
    expect: () => atImport('corrupt', DAMAGED),
    lines: (lines) => [lines[0] as string, lines[2] as string, lines[1] as string, ...lines.slice(3)],
  },
  'dropped-frame': { versions: STREAM, expect: () => atImport('corrupt', DAMAGED), lines: (lines) => [...lines.slice(0, 3), ...lines.slice(4)] },
  'repeated-frame': { versions: STREAM, expect: () => atImport('corrupt', DAMAGED), lines: (lines) => [...lines.slice(0, 4), ...lines.slice(3)] },
  'no-end': { versions: STREAM, expect: () => atImport('corrupt', DAMAGED), lines: (lines) => lines.slice(0, -1) },
  'bad-end': { versions: STREAM, expect: () => atImport('corrupt', DAMAGED), stream: { endCount: 1 } },
  'trailing-text': { versions: STREAM, expect: () => atImport('corrupt', DAMAGED), lines: (lines) => [...lines, '', 'x'] },
  // Harmless variations.
  crlf: { versions: STREAM, expect: () => restored, crlf: true },
  'blank-tail': { versions: STREAM, expect: () => restored, lines: (lines) => [...lines, '', '  \t'] },
  // A document whose file the phone could not read: left out and counted as skipped.
  'missing-file': {
    versions: ALL,
    expect: (_version, m) => ({ outcome: 'restored', skippedIds: [(list(m, 'documents')[1] as Entry).id] }),
    payloads: (payloads, m) => payloads.filter((p) => p.key !== (list(m, 'documents')[1] as Entry).id),
  },
  'missing-thumbnail': {
    versions: [2, 3, 4],
    expect: () => restored,
    payloads: (payloads) => payloads.filter((p) => !p.key.endsWith('-thumb')),
  },
};
