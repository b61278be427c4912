// The simulated phone's backup writer: a fixture vault from a seed, written as a backup of the
// asked version, optionally damaged in one of the listed ways.

import { writeFileSync, closeSync, openSync, writeSync } from 'node:fs';

import { FAULTS, type Expectation, type Fault } from './faults';
import { writeContainerBackup, writeStreamBackup } from './formats';
import { SeededRandom } from './random';
import { buildFixture, type ExpectedVault, type FixtureOptions } from './vault';

export { FAULTS } from './faults';
export type { Expectation, Fault } from './faults';
export type { ExpectedVault, FixtureOptions, Json, JsonObject } from './vault';
export { DOCUMENT_SIZES, RECORD_KINDS } from './vault';
export { STREAM_CHUNK_BYTES, writeStreamBackup } from './formats';
export { SeededRandom } from './random';

export const DEFAULT_PASSPHRASE = 'river stone 42';

export interface BackupOptions extends FixtureOptions {
  /** The passphrase the user types; the file is sealed under it unless the fault says otherwise. */
  passphrase?: string;
  fault?: string;
}

export interface WrittenBackup {
  passphrase: string;
  expected: ExpectedVault;
  expectation: Expectation;
}

function faultOf(name: string | undefined, version: number): Fault | undefined {
  if (name === undefined) return undefined;
  const fault = FAULTS[name];
  if (!fault) throw new Error(`Unknown fault "${name}"; known: ${Object.keys(FAULTS).join(', ')}`);
  if (!fault.versions.includes(version)) throw new Error(`The fault "${name}" applies to versions ${fault.versions.join(', ')}, not ${version}`);
  return fault;
}

/** Writes the backup through `sink` piece by piece; a large version 4 backup is never whole in memory. */
export function writeBackup(options: BackupOptions, sink: (bytes: Buffer) => void): WrittenBackup {
  const { version } = options;
  if (![1, 2, 3, 4].includes(version)) throw new Error(`Backup version ${version} is not one the phone writes`);
  const fault = faultOf(options.fault, version);
  const fixture = buildFixture({ ...options, ...fault?.fixture });
  fault?.manifest?.(fixture.manifest);
  const payloads = fault?.payloads ? fault.payloads(fixture.payloads, fixture.manifest) : fixture.payloads;
  const passphrase = options.passphrase ?? DEFAULT_PASSPHRASE;
  const sealWith = fault?.sealPassphrase ?? passphrase;
  const random = new SeededRandom(`${options.seed}:container:${version}`);
  const expectation = fault ? fault.expect(version, fixture.manifest) : ({ outcome: 'restored', skippedIds: [] } as Expectation);
  const written = { passphrase, expected: fixture.expected, expectation };

  if (version < 4) {
    const bytes = writeContainerBackup(fixture.manifest, payloads, sealWith, random, fault?.container);
    sink(fault?.bytes ? fault.bytes(bytes, version) : bytes);
    return written;
  }
  if (!fault?.lines && !fault?.bytes && !fault?.crlf) {
    writeStreamBackup(fixture.manifest, payloads, sealWith, random, (line) => sink(Buffer.from(`${line}\n`, 'utf8')), fault?.stream);
    return written;
  }
  let lines: string[] = [];
  writeStreamBackup(fixture.manifest, payloads, sealWith, random, (line) => lines.push(line), fault.stream);
  if (fault.lines) lines = fault.lines(lines);
  const eol = fault.crlf ? '\r\n' : '\n';
  const bytes = Buffer.from(lines.join(eol) + eol, 'utf8');
  sink(fault.bytes ? fault.bytes(bytes, version) : bytes);
  return written;
}

/** The backup in memory, for tests with small fixtures. */
export function makeBackup(options: BackupOptions): WrittenBackup & { bytes: Buffer } {
  const pieces: Buffer[] = [];
  const written = writeBackup(options, (bytes) => pieces.push(bytes));
  return { ...written, bytes: Buffer.concat(pieces) };
}

/** The backup written to a file; `expectedPath` gets what a restore must find, as JSON. */
export function writeBackupFile(path: string, options: BackupOptions, expectedPath?: string): WrittenBackup {
  const fd = openSync(path, 'w', 0o600);
  let written: WrittenBackup;
  try {
    written = writeBackup(options, (bytes) => {
      writeSync(fd, bytes);
    });
  } finally {
    closeSync(fd);
  }
  if (expectedPath) writeFileSync(expectedPath, `${JSON.stringify(written, null, 2)}\n`, { mode: 0o600 });
  return written;
}
