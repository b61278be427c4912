// The page's Noise against the host's, each in both roles: the host's side is its own C++ code in a
// process of its own (build/test/tests/noise_peer, built by `make test-build`), speaking in frames
// over its standard input and output. And against the simulated phone's, written on Node's crypto.
import { spawn } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';

import { TRANSFER_PROLOGUE_LABEL } from '../../core/protocol/labels';
import { FIXTURES_DIR, toHex } from '../../test/vectors';
import { encodeTransferCode } from './codes';
import { frame, FrameReader } from './framing';
import { createInitiator, createResponder, matchingNumber, type NoiseHandshake } from './noise';
import { generateNoiseKeyPair, randomKeyBytes } from './primitives';

const BUILD = process.env.BRYNDLEMAR_BUILD ?? join(__dirname, '..', '..', '..', 'build', 'test');
const PEER = join(BUILD, 'tests', 'noise_peer');

function startPeer(args: string[]) {
  if (!existsSync(PEER)) throw new Error(`${PEER} is missing: build the host's tests first (make test-build)`);
  const child = spawn(PEER, args, { stdio: ['pipe', 'pipe', 'pipe'] });
  const reader = new FrameReader();
  const frames: Uint8Array[] = [];
  const waiting: (() => void)[] = [];
  let stderr = '';
  child.stderr.on('data', (chunk: Buffer) => (stderr += chunk.toString()));
  child.stdout.on('data', (chunk: Buffer) => {
    frames.push(...reader.push(new Uint8Array(chunk)));
    waiting.splice(0).forEach((wake) => wake());
  });
  const exit = new Promise<number | null>((resolve) => child.on('exit', (code) => resolve(code)));
  exit.then(() => waiting.splice(0).forEach((wake) => wake()));
  return {
    send: (body: Uint8Array) => child.stdin.write(frame(body)),
    async next(): Promise<Uint8Array> {
      const deadline = Date.now() + 10_000;
      while (frames.length === 0) {
        if (child.exitCode !== null) throw new Error(`the host's peer ended: ${stderr}`);
        if (Date.now() > deadline) throw new Error('the host\'s peer sent nothing');
        await new Promise<void>((wake) => {
          waiting.push(wake);
          setTimeout(wake, 200);
        });
      }
      return frames.shift() as Uint8Array;
    },
    async end(): Promise<number | null> {
      child.stdin.end();
      return exit;
    },
  };
}

const text = (bytes: Uint8Array) => new TextDecoder().decode(bytes);
const bytes = (value: string) => new TextEncoder().encode(value);

// The host's first transport message says its hash and number; then it echoes what it is sent.
async function talk(peer: ReturnType<typeof startPeer>, page: NoiseHandshake) {
  const { send, recv, handshakeHash } = page.split();
  expect(text(recv.decrypt(await peer.next()))).toBe(`hash ${toHex(handshakeHash)} number ${await matchingNumber(handshakeHash)}`);
  const large = new Uint8Array(60_000).map((_, i) => i & 0xff);
  for (const body of [bytes('hello from the page'), new Uint8Array(0), large]) {
    peer.send(send.encrypt(body));
    expect(recv.decrypt(await peer.next())).toEqual(new Uint8Array([...bytes('echo:'), ...body]));
  }
  expect(await peer.end()).toBe(0);
}

const prologue = bytes(`${TRANSFER_PROLOGUE_LABEL}bryndlemar-transfer:1:interop`);

test("the page's initiator and the host's responder agree on everything", async () => {
  const responder = generateNoiseKeyPair();
  const psk = randomKeyBytes();
  const peer = startPeer(['responder', toHex(responder.privateKey), toHex(psk), toHex(prologue)]);
  const page = await createInitiator({ remoteStatic: responder.publicKey, psk, prologue });
  peer.send(await page.writeMessage(Uint8Array.of(1, 2)));
  expect(await page.readMessage(await peer.next())).toEqual(Uint8Array.of(2, 1));
  await talk(peer, page);
});

test("the host's initiator and the page's responder agree on everything", async () => {
  const responder = generateNoiseKeyPair();
  const psk = randomKeyBytes();
  const peer = startPeer(['initiator', toHex(responder.publicKey), toHex(psk), toHex(prologue)]);
  const page = await createResponder({ staticPrivateKey: responder.privateKey, psk, prologue });
  expect(await page.readMessage(await peer.next())).toEqual(Uint8Array.of(1, 2));
  peer.send(await page.writeMessage(Uint8Array.of(2, 1)));
  await talk(peer, page);
});

test("the host's responder refuses the page's initiator with another prologue", async () => {
  const responder = generateNoiseKeyPair();
  const psk = randomKeyBytes();
  const peer = startPeer(['responder', toHex(responder.privateKey), toHex(psk), toHex(prologue)]);
  const page = await createInitiator({ remoteStatic: responder.publicKey, psk, prologue: bytes('another code') });
  peer.send(await page.writeMessage(Uint8Array.of(1, 2)));
  expect(await peer.end()).toBe(1);
});

// The simulated phone's Noise, on Node's own crypto, as the independent peer of the page's responder.
describe("the simulated phone's initiator", () => {
  // eslint-disable-next-line @typescript-eslint/no-require-imports
  const sim = require('../../../tools/phone-sim/src/transfer') as typeof import('../../../tools/phone-sim/src/transfer');

  test('reproduces the published vector', () => {
    const vector = (
      JSON.parse(readFileSync(join(FIXTURES_DIR, 'noise', 'noise-NKpsk0_25519_ChaChaPoly_SHA256.json'), 'utf8')) as {
        vectors: { init_prologue: string; init_psks: string[]; init_ephemeral: string; init_remote_static: string; handshake_hash: string; messages: { payload: string; ciphertext: string }[] }[];
      }
    ).vectors[0]!;
    const phone = new sim.Initiator({
      remoteStatic: Buffer.from(vector.init_remote_static, 'hex'),
      psk: Buffer.from(vector.init_psks[0]!, 'hex'),
      prologue: Buffer.from(vector.init_prologue, 'hex'),
      ephemeral: Buffer.from(vector.init_ephemeral, 'hex'),
    });
    const [m0, m1, m2, m3] = vector.messages;
    expect(phone.writeMessage1(Buffer.from(m0!.payload, 'hex')).toString('hex')).toBe(m0!.ciphertext);
    expect(phone.readMessage2(Buffer.from(m1!.ciphertext, 'hex')).toString('hex')).toBe(m1!.payload);
    expect(phone.handshakeHash!.toString('hex')).toBe(vector.handshake_hash);
    expect(phone.send!.encrypt(Buffer.from(m2!.payload, 'hex')).toString('hex')).toBe(m2!.ciphertext);
    expect(phone.recv!.decrypt(Buffer.from(m3!.ciphertext, 'hex')).toString('hex')).toBe(m3!.payload);
  });

  test("meets the page's responder on a code the page wrote: same hash, same six digits", async () => {
    const responder = generateNoiseKeyPair();
    const psk = randomKeyBytes();
    const code = encodeTransferCode({ addresses: ['10.213.7.1'], port: 40_000, publicKey: responder.publicKey, psk, expiresAt: Date.now() + 60_000 });
    const read = sim.readTransferCode(code);
    expect(read.addresses).toEqual(['10.213.7.1']);
    const codePrologue = bytes(TRANSFER_PROLOGUE_LABEL + code);
    const page = await createResponder({ staticPrivateKey: responder.privateKey, psk, prologue: codePrologue });
    const phone = new sim.Initiator({ remoteStatic: read.publicKey, psk: read.psk, prologue: Buffer.from(codePrologue) });
    expect(await page.readMessage(new Uint8Array(phone.writeMessage1(Buffer.of(1, 2))))).toEqual(Uint8Array.of(1, 2));
    expect([...phone.readMessage2(Buffer.from(await page.writeMessage(Uint8Array.of(2, 1))))]).toEqual([2, 1]);
    const { send, recv, handshakeHash } = page.split();
    expect(sim.matchingNumber(phone.handshakeHash!)).toBe(await matchingNumber(handshakeHash));
    expect(Buffer.from(recv.decrypt(new Uint8Array(phone.send!.encrypt(Buffer.from('to the desktop'))))).toString()).toBe('to the desktop');
    expect(phone.recv!.decrypt(Buffer.from(send.encrypt(bytes('to the phone')))).toString()).toBe('to the phone');
  });
});
