// The phone's reading of a transfer code: where to connect and the two keys of the session. Its
// own reading, independent of the page's, so that each side meets a peer that was written apart.

export const TRANSFER_CODE_PREFIX = 'bryndlemar-transfer:';

export interface TransferCode {
  text: string;
  version: number;
  expiresAt: number;
  port: number;
  addresses: string[];
  publicKey: Buffer;
  psk: Buffer;
}

export function readTransferCode(text: string, prefix = TRANSFER_CODE_PREFIX): TransferCode {
  const trimmed = text.trim();
  const match = new RegExp(`^${prefix.replace(/[-/\\^$*+?.()|[\]{}]/g, '\\$&')}(\\d{1,3}):([A-Za-z0-9_-]+)$`).exec(trimmed);
  if (!match) throw new Error(`not a transfer code: ${JSON.stringify(trimmed.slice(0, 40))}`);
  const version = Number(match[1]);
  const bytes = Buffer.from(match[2] as string, 'base64url');
  if (version !== 1 && version !== 2) throw new Error(`a code of version ${version}`);
  const count = bytes[6] ?? 0;
  const length = 7 + 4 * count + 64;
  if (bytes.length < 7 || count < 1 || count > 4 || bytes.length < length || (version === 1 && bytes.length !== length)) {
    throw new Error('a transfer code of the wrong length');
  }
  const addresses: string[] = [];
  for (let i = 0; i < count; i++) addresses.push(Array.from(bytes.subarray(7 + 4 * i, 11 + 4 * i)).join('.'));
  const keys = 7 + 4 * count;
  return {
    text: trimmed,
    version,
    expiresAt: bytes.readUInt32BE(0) * 1000,
    port: bytes.readUInt16BE(4),
    addresses,
    publicKey: Buffer.from(bytes.subarray(keys, keys + 32)),
    psk: Buffer.from(bytes.subarray(keys + 32, keys + 64)),
  };
}
