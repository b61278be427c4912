// The ChaCha20-Poly1305 nonce of a Noise message: 4 zero bytes, then the counter as 8 bytes
// little-endian. On its own so that the link's worker can carry it without the rest of the link.
export function nonce(counter: number): Uint8Array {
  const bytes = new Uint8Array(12);
  const view = new DataView(bytes.buffer);
  view.setUint32(4, counter >>> 0, true);
  view.setUint32(8, Math.floor(counter / 0x1_0000_0000), true);
  return bytes;
}
