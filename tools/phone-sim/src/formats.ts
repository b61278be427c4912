// The two containers a phone writes: the single JSON object of versions 1 to 3 and the line-based
// stream of version 4. Each writer takes overrides so that the damaged variants are written by the
// same code as the good ones.

import {
  BACKUP_AAD_END,
  BACKUP_AAD_HEADER,
  BACKUP_AAD_PIECE,
  BACKUP_CHECK_PREFIX,
  BACKUP_INFO_CHECK,
  BACKUP_INFO_ENCRYPTION,
  BACKUP_SEPARATOR,
} from '../../../web/core/protocol/labels';
import type { SeededRandom } from './random';
import { hmacSha256, PBKDF2_ITERATIONS, passwordKey, sealBytes } from './seal';
import type { JsonObject, Payload } from './vault';

export const STREAM_CHUNK_BYTES = 524_288;
const KDF_NAME = 'PBKDF2-SHA256';

export interface ContainerOverrides {
  version?: number;
  magic?: string;
  /** The sealed plaintext instead of the manifest's JSON text. */
  manifestText?: string;
  /** Turns a payload's stored text into another `files` value. */
  fileValue?: (key: string, text: string) => unknown;
}

/** Versions 1 to 3: the manifest carries every file's stored text in `files`. */
export function writeContainerBackup(
  manifest: JsonObject,
  payloads: Payload[],
  passphrase: string,
  random: SeededRandom,
  overrides: ContainerOverrides = {},
): Buffer {
  const files: Record<string, unknown> = {};
  for (const payload of payloads) {
    const text = payload.produce().toString('latin1');
    files[payload.key] = overrides.fileValue ? overrides.fileValue(payload.key, text) : text;
  }
  const withFiles = { ...manifest, files };
  const salt = random.bytes(32);
  const key = passwordKey(passphrase, salt);
  const plaintext = overrides.manifestText ?? JSON.stringify(withFiles);
  const sealed = sealBytes(key, Buffer.from(plaintext, 'utf8'), random);
  const container = {
    magic: overrides.magic ?? 'BDVT',
    version: overrides.version ?? (manifest.version as number),
    salt: salt.toString('base64'),
    payload: sealed.toString('base64'),
  };
  return Buffer.from(JSON.stringify(container), 'utf8');
}

export interface StreamOverrides {
  magic?: string;
  version?: number;
  kdfName?: string;
  iterations?: number;
  /** Backup id bytes (16 normally). */
  idBytes?: number;
  /** Writes the salt without its base64 padding. */
  unpaddedSalt?: boolean;
  /** The check value instead of the right one. */
  check?: string;
  /** The sealed header plaintext instead of the header's JSON text. */
  headerText?: string;
  /** Changes the header's payload list before it is sealed. */
  entries?: (entries: { key: string; bytes: number; chunks: number }[]) => void;
  /** The piece count sealed into the end frame. */
  endCount?: number;
}

function joined(...fields: (string | number)[]): Buffer {
  return Buffer.from(fields.join(BACKUP_SEPARATOR), 'utf8');
}

function hkdfBlock(master: Buffer, label: string): Buffer {
  return hmacSha256(master, Buffer.concat([Buffer.from(label, 'ascii'), Buffer.from([1])]));
}

/** Version 4, line by line through `emit` (each line without its line feed), one payload at a time. */
export function writeStreamBackup(
  manifest: JsonObject,
  payloads: Payload[],
  passphrase: string,
  random: SeededRandom,
  emit: (line: string) => void,
  overrides: StreamOverrides = {},
): void {
  const salt = random.bytes(32);
  const id = random.bytes(overrides.idBytes ?? 16).toString('base64');
  let saltText = salt.toString('base64');
  if (overrides.unpaddedSalt) saltText = saltText.replace(/=+$/, '');
  const kdfName = overrides.kdfName ?? KDF_NAME;
  const iterations = overrides.iterations ?? PBKDF2_ITERATIONS;

  const master = passwordKey(passphrase, salt);
  const encryptionKey = hkdfBlock(master, BACKUP_INFO_ENCRYPTION);
  const checkKey = hkdfBlock(master, BACKUP_INFO_CHECK);
  master.fill(0);

  const entries = payloads.map((p) => ({ key: p.key, bytes: p.bytes, chunks: Math.max(1, Math.ceil(p.bytes / STREAM_CHUNK_BYTES)) }));
  overrides.entries?.(entries);
  const headerText = overrides.headerText ?? JSON.stringify({ manifest: { ...manifest, version: 4, files: {} }, payloads: entries });
  const header = sealBytes(encryptionKey, Buffer.from(headerText, 'utf8'), random, joined('BDVT', 4, BACKUP_AAD_HEADER, id, KDF_NAME, PBKDF2_ITERATIONS, saltText));
  const check = overrides.check ?? hmacSha256(checkKey, Buffer.from(BACKUP_CHECK_PREFIX + id, 'utf8')).toString('base64');
  const kdf = `{"name":${JSON.stringify(kdfName)},"iterations":${iterations},"salt":"${saltText}"}`;
  emit(
    `{"magic":${JSON.stringify(overrides.magic ?? 'BDVT')},"version":${overrides.version ?? 4},"kdf":${kdf},` +
      `"id":"${id}","check":"${check}","header":"${header.toString('base64')}","frames":[`,
  );

  let frame = 0;
  payloads.forEach((payload, index) => {
    const bytes = payload.produce();
    if (bytes.length !== payload.bytes) throw new Error(`payload ${payload.key} has ${bytes.length} bytes, announced ${payload.bytes}`);
    const chunks = Math.max(1, Math.ceil(bytes.length / STREAM_CHUNK_BYTES));
    for (let chunk = 0; chunk < chunks; chunk++) {
      const piece = bytes.subarray(chunk * STREAM_CHUNK_BYTES, (chunk + 1) * STREAM_CHUNK_BYTES);
      const last = chunk === chunks - 1 ? 1 : 0;
      const sealed = sealBytes(encryptionKey, piece, random, joined('BDVT', 4, BACKUP_AAD_PIECE, id, frame, index, chunk, last));
      emit(`"${sealed.toString('base64')}",`);
      frame += 1;
    }
  });
  const end = sealBytes(encryptionKey, Buffer.from('END', 'ascii'), random, joined('BDVT', 4, BACKUP_AAD_END, id, overrides.endCount ?? frame));
  emit(`"${end.toString('base64')}"]}`);
  encryptionKey.fill(0);
  checkKey.fill(0);
}
