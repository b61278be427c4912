// Command line of the simulated phone, for the whole-program tests and the benchmarks:
//
//   phone-sim backup --version 4 --seed 7 --out f.bryndlemar [--fault truncated] [--items N]
//                    [--doc-mb M] [--doc-max-mb M] [--vault-id ID|none] [--vault-name NAME] [--created-at ISO]
//                    [--passphrase TEXT] [--expected expected.json]
//   phone-sim faults     the damaged variants, their versions and what the desktop must answer
//   phone-sim folder --dir DIR --state FILE [--seed N] [--items N] [--docs N] [--doc-bytes N]
//                    [--vault-name NAME] [--device N | --device-id ID] [--edit N] [--delete N] [--revive N]
//                    [--add-docs N] [--runs N] [--password NEW] [--fault NAME[,NAME]] [--now MS] [--expected FILE]
//   phone-sim send (--code TEXT | --code-file FILE|- | --qr PNG)
//                  (--file BACKUP --key PASSPHRASE [--vault-id ID] | --out FILE [backup options] [--key TEXT])
//                  [--copy-id ID] [--restarted 1] [--versions 1,2|none] [--confirm now|stdin|never|MS]
//                  [--preparing-ms N] [--window BYTES] [--piece BYTES] [--pause-at BYTES]
//                  [--stop-after BYTES [--stop-with close|silent|cancel|failed]] [--fault NAME[,NAME]]
//                  [--timeout-ms N]
//   phone-sim send-faults   the sender's fault switches and what the desktop does about each
//   phone-sim direct (--code TEXT | --code-file FILE|- | --qr PNG) --state FILE [--seed N] [--items N]
//                    [--docs N] [--doc-bytes N] [--vault-name NAME] [--edit N] [--delete N] [--add-docs N]
//                    [--device N | --device-id ID] [--name NAME] [--fault NAME[,NAME]] [--timeout-ms N]
//                    [--push-bytes N] [--push-ms N] [--push-on stdin] [--idle-ms N]
//   phone-sim direct-faults  the direct sync's fault switches and what the desktop does about each
//
// `backup` prints {file, passphrase, expectation} as JSON; --expected also writes what a restore
// must find (ids, decrypted fields, file digests). `folder` writes one device's runs of a synced
// vault into DIR and prints {syncId, vaultId, deviceId, runs, edited, deleted, revived, added}; the phone's
// vault lives in the state file between calls, and --expected gets what a reader must find.
// `send` plays the phone sending a vault to the desktop (see src/transfer): it says what happens as
// lines on standard output ("copy ID", "connected A:P", "version V", "number NNNNNN", "confirming",
// "confirmed", "offer BYTES", "accept FROM", "paused BYTES", "stopped BYTES", "sent BYTES", and at the
// end "done", "cancel", "failed", "closed" or "timeout") and takes "confirm" and "continue" from
// standard input. It exits 0 once the desktop kept the copy.
// `direct` plays the phone in a direct sync (see src/direct): the vault of the state file (made as
// `folder` makes it when the file is new) with the asked edits, deletes and new documents, pushed
// whole to the desktop that shows the code. It says "dialled A:P", "connected", "proven",
// "desktop NAME", "state JSON", "pushed RECORDS BYTES", "served ID BYTES [FAULT]", "missing ID",
// "result APPLIED RESTAMPED", "desktop failed REASON" (as soon as the desktop's FAIL is read, which
// is while the phone still sends), "silence MS" (the longest the desktop left it without a byte), and
// at the end "done", "failed REASON", "sent REASON", "closed" (the end without a FAIL before it),
// "idle" (it hung up after --idle-ms, 30,000 unless given, without a byte) or "timeout"; it exits 0
// after "done". --push-bytes pads the PUSH to that size (past 64 MiB the desktop refuses it, as it
// does the big-body fault's); --push-ms spreads it over that long, as a slow network does;
// --push-on stdin holds it after the STATE, saying "ready to push", until "push" comes on standard
// input (a test does something to the desktop first).

import { spawnSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { readFileSync, statSync, writeFileSync } from 'node:fs';
import { createInterface } from 'node:readline';

import { FAULTS, writeBackupFile, type BackupOptions } from './index';
import { DIRECT_FAULTS, codeKeys, dialCode, directSync, prepareOffer, socketWire } from './direct';
import { expectedVault, loadPhoneState, runFolder } from './sync';
import { addDocuments, deleteItems, deviceFor, editItems, newVault } from './sync/phoneVault';
import { readTransferCode, SEND_FAULTS, sendBackup, type Backup, type StopWith } from './transfer';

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

// A code from a screenshot: zbarimg (Debian's zbar-tools) reads the QR codes in it.
function codeFromPicture(png: string): string {
  const read = spawnSync('zbarimg', ['--raw', '-q', png], { encoding: 'utf8' });
  if (read.error) fail(`zbarimg: ${read.error.message} (install zbar-tools)`);
  const code = read.stdout.split('\n').find((line) => line.startsWith('bryndlemar-'));
  return code ?? fail(`no transfer code in ${png}`);
}

function codeText(flags: Map<string, string>): string {
  const given = flags.get('code');
  if (given !== undefined) return given;
  const file = flags.get('code-file');
  if (file !== undefined) return readFileSync(file === '-' ? 0 : file, 'utf8').split('\n')[0] ?? '';
  const picture = flags.get('qr');
  if (picture !== undefined) return codeFromPicture(picture);
  return fail('one of --code, --code-file or --qr is required');
}

function lines(): () => Promise<string | null> {
  const queue: (string | null)[] = [];
  const waiting: ((line: string | null) => void)[] = [];
  const input = createInterface({ input: process.stdin });
  const put = (line: string | null) => {
    const waiter = waiting.shift();
    if (waiter) waiter(line);
    else queue.push(line);
  };
  input.on('line', (line) => put(line.trim()));
  input.on('close', () => put(null));
  return () => (queue.length > 0 ? Promise.resolve(queue.shift() ?? null) : new Promise((resolve) => waiting.push(resolve)));
}

async function send(args: string[]): Promise<number> {
  const flags = parseFlags(args);
  const say = (line: string) => process.stdout.write(`${line}\n`);
  const code = readTransferCode(codeText(flags));

  let backup: Omit<Backup, 'copyId' | 'restarted'>;
  const file = flags.get('file');
  if (file !== undefined) {
    backup = {
      path: file,
      size: statSync(file).size,
      key: flags.get('key') ?? fail('--key is required with --file'),
      vaultId: flags.get('vault-id') ?? '0b7e4c2a-5d1f-4e8a-9c3b-6a2d8f1e7c40',
    };
  } else {
    // A backup of its own, sealed under the key it sends; the same seed gives the same bytes.
    const out = flags.get('out') ?? fail('--file or --out is required');
    const seed = numberFlag(flags, 'seed') ?? 1;
    const key = flags.get('key') ?? `transfer passphrase ${seed}`;
    const written = writeBackupFile(
      out,
      {
        version: numberFlag(flags, 'version') ?? 4,
        seed,
        items: numberFlag(flags, 'items'),
        docMb: numberFlag(flags, 'doc-mb'),
        docMaxMb: numberFlag(flags, 'doc-max-mb'),
        vaultName: flags.get('vault-name'),
        createdAt: flags.get('created-at'),
        passphrase: key,
      },
      flags.get('expected'),
    );
    backup = { path: out, size: statSync(out).size, key, vaultId: written.expected.vaultId ?? fail('the backup has no vault id') };
  }
  if (Buffer.byteLength(backup.key) < 16) say('warning the desktop refuses a key of fewer than 16 bytes');
  const copyId = flags.get('copy-id') ?? `copy-${randomBytes(8).toString('hex')}`;
  say(`copy ${copyId}`);

  const confirmText = flags.get('confirm') ?? 'now';
  const confirm = ['now', 'stdin', 'never'].includes(confirmText)
    ? (confirmText as 'now' | 'stdin' | 'never')
    : (numberFlag(flags, 'confirm') ?? fail('--confirm is now, stdin, never or a number of milliseconds'));
  const stopWith = (flags.get('stop-with') ?? 'close') as StopWith;
  if (!['close', 'silent', 'cancel', 'failed'].includes(stopWith)) fail('--stop-with is close, silent, cancel or failed');
  const faults = new Set(flags.get('fault')?.split(',').filter(Boolean) ?? []);
  for (const fault of faults) if (!(fault in SEND_FAULTS)) fail(`unknown fault "${fault}"; known: ${Object.keys(SEND_FAULTS).join(', ')}`);
  const versions = flags.get('versions') ?? '1,2';

  return sendBackup({
    code,
    backup: { ...backup, copyId, restarted: flags.get('restarted') === '1' },
    versions: versions === 'none' ? [] : versions.split(',').map(Number),
    confirm,
    preparingMs: numberFlag(flags, 'preparing-ms') ?? 0,
    window: numberFlag(flags, 'window') ?? 4 * 1024 * 1024,
    piece: Math.min(numberFlag(flags, 'piece') ?? 65_518, 65_518),
    stopAfter: numberFlag(flags, 'stop-after'),
    stopWith,
    pauseAt: numberFlag(flags, 'pause-at'),
    faults,
    timeoutMs: numberFlag(flags, 'timeout-ms') ?? 120_000,
    say,
    command: lines(),
  });
}

async function direct(args: string[]): Promise<number> {
  const flags = parseFlags(args);
  const say = (line: string) => process.stdout.write(`${line}\n`);
  const code = codeText(flags).trim();
  const keys = codeKeys(code);
  const statePath = flags.get('state') ?? fail('--state is required');
  const now = Date.now();
  const state =
    loadPhoneState(statePath) ??
    newVault({ seed: numberFlag(flags, 'seed') ?? 1, items: numberFlag(flags, 'items'), docs: numberFlag(flags, 'docs'), docBytes: numberFlag(flags, 'doc-bytes'), vaultName: flags.get('vault-name'), now });
  const faults = new Set(flags.get('fault')?.split(',').filter(Boolean) ?? []);
  for (const fault of faults) if (!(fault in DIRECT_FAULTS)) fail(`unknown fault "${fault}"; known: ${Object.keys(DIRECT_FAULTS).join(', ')}`);
  const given = flags.get('device-id');
  const device = deviceFor(state, { index: numberFlag(flags, 'device') ?? 0 });
  const change = { now, device };
  const edited = editItems(state, numberFlag(flags, 'edit') ?? 0, change);
  const deleted = deleteItems(state, numberFlag(flags, 'delete') ?? 0, change);
  const added = addDocuments(state, numberFlag(flags, 'add-docs') ?? 0, numberFlag(flags, 'doc-bytes') ?? 20_000, change);
  writeFileSync(statePath, JSON.stringify(state), { mode: 0o600 });
  say(`vault ${JSON.stringify({ vaultId: state.vaultId, syncId: state.syncId, deviceId: given ?? device.id, edited, deleted, added })}`);
  // A phone has its records and stored files at hand before it connects; the simulator makes them now.
  const pushBytes = numberFlag(flags, 'push-bytes');
  const offer = prepareOffer(state, faults, pushBytes);
  const pushOn = flags.get('push-on');
  if (pushOn !== undefined && pushOn !== 'stdin') fail('--push-on is stdin');
  const next = pushOn ? lines() : null;
  const pushCue = next
    ? async () => {
        let line = await next();
        while (line !== null && line !== 'push') line = await next();
      }
    : undefined;
  const socket = await dialCode(keys.addresses, keys.port, 10_000, say);
  const wire = socketWire(socket);
  try {
    const end = await directSync(wire, {
      code,
      state,
      deviceId: given ?? device.id,
      name: flags.get('name') ?? "Ann's phone",
      faults,
      timeoutMs: numberFlag(flags, 'timeout-ms') ?? 120_000,
      say,
      offer,
      idleMs: numberFlag(flags, 'idle-ms'),
      pushMs: numberFlag(flags, 'push-ms'),
      pushCue,
    });
    say(end);
    return end === 'done' ? 0 : 1;
  } finally {
    wire.close();
  }
}

const [command, ...rest] = process.argv.slice(2);
try {
  if (command === 'backup') backup(rest);
  else if (command === 'faults') faults();
  else if (command === 'folder') folder(rest);
  else if (command === 'send-faults') process.stdout.write(`${JSON.stringify(SEND_FAULTS, null, 2)}\n`);
  else if (command === 'direct-faults') process.stdout.write(`${JSON.stringify(DIRECT_FAULTS, null, 2)}\n`);
  else if (command === 'direct') {
    direct(rest).then(
      (status) => process.exit(status),
      (error: unknown) => fail(error instanceof Error ? error.message : String(error)),
    );
  }
  else if (command === 'send') {
    send(rest).then(
      (status) => process.exit(status),
      (error: unknown) => fail(error instanceof Error ? error.message : String(error)),
    );
  } else {
    fail('usage: phone-sim backup|faults|folder|send|send-faults|direct|direct-faults [...] (see src/cli.ts)');
  }
} catch (error) {
  fail(error instanceof Error ? error.message : String(error));
}
