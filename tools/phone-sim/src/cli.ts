// Command line of the simulated phone, for the whole-program tests and the benchmarks:
//
//   phone-sim backup --version 4 --seed 7 --out f.bryndlemar [--fault truncated] [--items N]
//                    [--doc-mb M] [--doc-max-mb M] [--vault-id ID|none] [--vault-name NAME] [--created-at ISO]
//                    [--passphrase TEXT] [--expected expected.json]
//   phone-sim faults     the damaged variants, their versions and what the desktop must answer
//   phone-sim folder --dir DIR --state FILE [--seed N] [--items N] [--docs N] [--doc-bytes N]
//                    [--vault-name NAME] [--device N | --device-id ID] [--edit N] [--delete N] [--revive N]
//                    [--add-docs N] [--runs N] [--password NEW] [--fault NAME[,NAME]] [--now MS] [--expected FILE]
//
// `backup` prints {file, passphrase, expectation} as JSON; --expected also writes what a restore
// must find (ids, decrypted fields, file digests). `folder` writes one device's runs of a synced
// vault into DIR and prints {syncId, vaultId, deviceId, runs, edited, deleted, revived, added}; the phone's
// vault lives in the state file between calls, and --expected gets what a reader must find.

import { writeFileSync } from 'node:fs';

import { FAULTS, writeBackupFile, type BackupOptions } from './index';
import { expectedVault, loadPhoneState, runFolder } from './sync';

function fail(message: string): never {
  process.stderr.write(`phone-sim: ${message}\n`);
  process.exit(2);
}

function parseFlags(args: string[]): Map<string, string> {
  const flags = new Map<string, string>();
  for (let i = 0; i < args.length; i += 2) {
    const name = args[i] as string;
    const value = args[i + 1];
    if (!name.startsWith('--') || value === undefined) fail(`expected --name value pairs, got "${name}"`);
    flags.set(name.slice(2), value);
  }
  return flags;
}

function numberFlag(flags: Map<string, string>, name: string): number | undefined {
  const text = flags.get(name);
  if (text === undefined) return undefined;
  const value = Number(text);
  if (!Number.isFinite(value) || value < 0) fail(`--${name} must be a number of 0 or more`);
  return value;
}

function backup(args: string[]): void {
  const flags = parseFlags(args);
  const out = flags.get('out') ?? fail('--out is required');
  const vaultId = flags.get('vault-id');
  const options: BackupOptions = {
    version: numberFlag(flags, 'version') ?? fail('--version is required'),
    seed: numberFlag(flags, 'seed') ?? 1,
    items: numberFlag(flags, 'items'),
    docMb: numberFlag(flags, 'doc-mb'),
    docMaxMb: numberFlag(flags, 'doc-max-mb'),
    vaultId: vaultId === undefined ? undefined : vaultId === 'none' ? null : vaultId,
    vaultName: flags.get('vault-name'),
    createdAt: flags.get('created-at'),
    passphrase: flags.get('passphrase'),
    fault: flags.get('fault'),
  };
  const written = writeBackupFile(out, options, flags.get('expected'));
  process.stdout.write(`${JSON.stringify({ file: out, passphrase: written.passphrase, expectation: written.expectation })}\n`);
}

// The ids a restored variant skips depend on the seed; `backup --fault` prints them.
function faults(): void {
  const sample = { documents: [{ id: '<id>' }, { id: '<id>' }] };
  const table = Object.entries(FAULTS).map(([name, fault]) => ({
    name,
    expectations: Object.fromEntries(fault.versions.map((version) => [version, fault.expect(version, sample)])),
  }));
  process.stdout.write(`${JSON.stringify(table, null, 2)}\n`);
}

function folder(args: string[]): void {
  const flags = parseFlags(args);
  const state = flags.get('state') ?? fail('--state is required');
  const result = runFolder({
    dir: flags.get('dir') ?? fail('--dir is required'),
    state,
    seed: numberFlag(flags, 'seed'),
    items: numberFlag(flags, 'items'),
    docs: numberFlag(flags, 'docs'),
    docBytes: numberFlag(flags, 'doc-bytes'),
    vaultName: flags.get('vault-name'),
    device: numberFlag(flags, 'device'),
    deviceId: flags.get('device-id'),
    edit: numberFlag(flags, 'edit'),
    delete: numberFlag(flags, 'delete'),
    revive: numberFlag(flags, 'revive'),
    addDocs: numberFlag(flags, 'add-docs'),
    runs: numberFlag(flags, 'runs'),
    password: flags.get('password'),
    faults: flags.get('fault')?.split(',').filter(Boolean),
    now: numberFlag(flags, 'now'),
  });
  const expected = flags.get('expected');
  if (expected) writeFileSync(expected, `${JSON.stringify(expectedVault(loadPhoneState(state) as NonNullable<ReturnType<typeof loadPhoneState>>))}\n`, { mode: 0o600 });
  process.stdout.write(`${JSON.stringify(result)}\n`);
}

const [command, ...rest] = process.argv.slice(2);
try {
  if (command === 'backup') backup(rest);
  else if (command === 'faults') faults();
  else if (command === 'folder') folder(rest);
  else fail('usage: phone-sim backup --version N --seed N --out FILE [...] | phone-sim faults | phone-sim folder --dir DIR --state FILE [...]');
} catch (error) {
  fail(error instanceof Error ? error.message : String(error));
}
