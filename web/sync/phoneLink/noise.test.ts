import { hkdfSync } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';

import { MATCHING_NUMBER_LABEL } from '../../core/protocol/labels';
import { FIXTURES_DIR, hex } from '../../test/vectors';
import { CipherState } from './cipherState';
import { TransferError } from './errors';
import { frame, FrameReader } from './framing';
import { createInitiator, createResponder, matchingNumber, NOISE_PROTOCOL_NAME, type NoiseHandshake } from './noise';
import { dh, generateNoiseKeyPair } from './primitives';

interface Vector {
  protocol_name: string;
  init_prologue: string;
  init_psks: string[];
  init_ephemeral: string;
  init_remote_static: string;
  resp_static: string;
  resp_ephemeral: string;
  handshake_hash: string;
  messages: { payload: string; ciphertext: string }[];
}

const VECTOR = (
  JSON.parse(readFileSync(join(FIXTURES_DIR, 'noise', 'noise-NKpsk0_25519_ChaChaPoly_SHA256.json'), 'utf8')) as { vectors: Vector[] }
).vectors[0] as Vector;
const message = (i: number) => VECTOR.messages[i] as { payload: string; ciphertext: string };

async function rejection(promise: Promise<unknown> | (() => unknown)): Promise<TransferError> {
  try {
    await (typeof promise === 'function' ? promise() : promise);
  } catch (error) {
    expect(error).toBeInstanceOf(TransferError);
    return error as TransferError;
  }
  throw new Error('expected a TransferError');
}

const prologue = new TextEncoder().encode('bryndlemar/transfer/v1|the code');

async function pair() {
  const responderKeys = generateNoiseKeyPair();
  const psk = new Uint8Array(32).fill(0x42);
  const initiator = await createInitiator({ remoteStatic: responderKeys.publicKey, psk, prologue });
  const responder = await createResponder({ staticPrivateKey: responderKeys.privateKey, psk, prologue });
  // The handshakes hold copies: the caller may wipe its own at once.
  psk.fill(0);
  responderKeys.privateKey.fill(0);
  return { initiator, responder };
}

async function handshake(initiator: NoiseHandshake, responder: NoiseHandshake) {
  await responder.readMessage(await initiator.writeMessage(Uint8Array.of(1, 2)));
  await initiator.readMessage(await responder.writeMessage(Uint8Array.of(2, 1)));
  return { i: initiator.split(), r: responder.split() };
}

describe('the published vector for our protocol', () => {
  test('is this protocol', () => {
    expect(VECTOR.protocol_name).toBe(NOISE_PROTOCOL_NAME);
  });

  test.each(['initiator', 'responder'] as const)('is reproduced byte for byte by the %s', async (role) => {
    const psk = hex(VECTOR.init_psks[0]);
    const ours =
      role === 'initiator'
        ? await createInitiator({ remoteStatic: hex(VECTOR.init_remote_static), psk, prologue: hex(VECTOR.init_prologue), ephemeralPrivateKey: hex(VECTOR.init_ephemeral) })
        : await createResponder({ staticPrivateKey: hex(VECTOR.resp_static), psk, prologue: hex(VECTOR.init_prologue), ephemeralPrivateKey: hex(VECTOR.resp_ephemeral) });
    // Messages 0 and 2, 4 come from the initiator; 1, 3, 5 from the responder.
    const ourTurn = (i: number) => (i % 2 === 0) === (role === 'initiator');
    for (const i of [0, 1]) {
      if (ourTurn(i)) expect(await ours.writeMessage(hex(message(i).payload))).toEqual(hex(message(i).ciphertext));
      else expect(await ours.readMessage(hex(message(i).ciphertext))).toEqual(hex(message(i).payload));
    }
    expect(ours.step).toBe('done');
    const { send, recv, handshakeHash } = ours.split();
    expect(handshakeHash).toEqual(hex(VECTOR.handshake_hash));
    for (let i = 2; i < VECTOR.messages.length; i++) {
      if (ourTurn(i)) expect(send.encrypt(hex(message(i).payload))).toEqual(hex(message(i).ciphertext));
      else expect(recv.decrypt(hex(message(i).ciphertext))).toEqual(hex(message(i).payload));
    }
  });
});

describe('a handshake between our two roles', () => {
  test('ends with one hash, crossed keys and the same six digits on both sides', async () => {
    const { initiator, responder } = await pair();
    const m1 = await initiator.writeMessage(Uint8Array.of(7));
    expect(m1).toHaveLength(49);
    expect(await responder.readMessage(m1)).toEqual(Uint8Array.of(7));
    const m2 = await responder.writeMessage(Uint8Array.of(9));
    expect(m2).toHaveLength(49);
    expect(await initiator.readMessage(m2)).toEqual(Uint8Array.of(9));
    const i = initiator.split();
    const r = responder.split();
    expect(i.handshakeHash).toEqual(r.handshakeHash);
    expect(i.send.key).toEqual(r.recv.key);
    expect(i.recv.key).toEqual(r.send.key);
    expect(i.send.key).not.toEqual(i.recv.key);
    expect(await matchingNumber(i.handshakeHash)).toBe(await matchingNumber(r.handshakeHash));
    expect(r.recv.decrypt(i.send.encrypt(Uint8Array.of(1, 2, 3)))).toEqual(Uint8Array.of(1, 2, 3));
    expect(i.recv.decrypt(r.send.encrypt(new Uint8Array(0)))).toEqual(new Uint8Array(0));
  });

  test('a step out of turn names both steps and leaves the handshake usable', async () => {
    const { initiator, responder } = await pair();
    const early = await rejection(responder.writeMessage(Uint8Array.of(1)));
    expect([early.code, early.message]).toEqual(['protocol', 'Handshake step out of order (read1, wanted write2)']);
    expect(responder.step).toBe('read1');
    expect((await rejection(() => responder.split())).message).toBe('Handshake not finished');
    const late = await rejection(initiator.readMessage(new Uint8Array(48)));
    expect(late.message).toBe('Handshake step out of order (write1, wanted read2)');
    await handshake(initiator, responder);
    expect([initiator.step, responder.step]).toEqual(['done', 'done']);
  });

  test.each([47, 65_536])('a handshake message of %i bytes ends the handshake', async (length) => {
    const { responder } = await pair();
    const error = await rejection(responder.readMessage(new Uint8Array(length)));
    expect([error.code, error.message]).toEqual(['handshake', 'Handshake message has the wrong length']);
    expect(responder.step).toBe('failed');
    expect((await rejection(responder.readMessage(new Uint8Array(48)))).message).toBe('Handshake step out of order (failed, wanted read1)');
  });

  test('another pre-shared key or prologue fails message 1, and the responder stays failed', async () => {
    for (const change of ['psk', 'prologue'] as const) {
      const keys = generateNoiseKeyPair();
      const initiator = await createInitiator({
        remoteStatic: keys.publicKey,
        psk: new Uint8Array(32).fill(change === 'psk' ? 1 : 2),
        prologue: change === 'prologue' ? Uint8Array.of(1) : prologue,
      });
      const responder = await createResponder({ staticPrivateKey: keys.privateKey, psk: new Uint8Array(32).fill(2), prologue });
      const error = await rejection(responder.readMessage(await initiator.writeMessage()));
      expect([error.code, error.message]).toEqual(['handshake', 'Message failed authentication']);
      expect(responder.step).toBe('failed');
    }
  });

  test('keys of the wrong length are refused when the handshake is made', async () => {
    const keys = generateNoiseKeyPair();
    const short = new Uint8Array(31);
    expect((await rejection(createInitiator({ remoteStatic: keys.publicKey, psk: short, prologue }))).message).toBe('Bad code keys');
    expect((await rejection(createInitiator({ remoteStatic: short, psk: keys.publicKey, prologue }))).message).toBe('Bad code keys');
    expect((await rejection(createResponder({ staticPrivateKey: keys.privateKey, psk: short, prologue }))).message).toBe('Bad code keys');
  });

  test('a peer ephemeral of all zeros fails the key agreement', async () => {
    const keys = generateNoiseKeyPair();
    expect((await rejection(dh(keys.privateKey, new Uint8Array(32)))).message).toBe('Key agreement failed');
    const responder = await createResponder({ staticPrivateKey: keys.privateKey, psk: new Uint8Array(32), prologue });
    const error = await rejection(responder.readMessage(new Uint8Array(64)));
    expect([error.code, error.message]).toEqual(['handshake', 'Key agreement failed']);
  });

  test('dispose ends an unfinished handshake and leaves a finished one alone', async () => {
    const { initiator, responder } = await pair();
    initiator.dispose();
    expect(initiator.step).toBe('failed');
    const other = await pair();
    const { r } = await handshake(other.initiator, other.responder);
    other.responder.dispose();
    expect(other.responder.step).toBe('done');
    expect(r.send.key).not.toBeNull();
    expect(responder.step).toBe('read1');
  });
});

describe('transport', () => {
  async function states(): Promise<{ send: CipherState; recv: CipherState }> {
    const { initiator, responder } = await pair();
    const { i, r } = await handshake(initiator, responder);
    return { send: i.send, recv: r.recv };
  }

  test('the largest plaintext fits a message; one byte more does not', async () => {
    const { send, recv } = await states();
    expect(recv.decrypt(send.encrypt(new Uint8Array(65_519)))).toHaveLength(65_519);
    const error = await rejection(() => send.encrypt(new Uint8Array(65_520)));
    expect([error.code, error.message]).toEqual(['protocol', 'Message too long']);
    expect(send.n).toBe(1);
    expect((await rejection(() => recv.decrypt(new Uint8Array(65_536)))).message).toBe('Message too long');
  });

  test('a tampered message fails without moving the counter; the next genuine one opens', async () => {
    const { send, recv } = await states();
    const genuine = send.encrypt(Uint8Array.of(1, 2, 3));
    const tampered = genuine.slice();
    tampered[0] = (tampered[0] as number) ^ 1;
    const error = await rejection(() => recv.decrypt(tampered));
    expect([error.code, error.message]).toEqual(['protocol', 'A message from the other phone failed authentication']);
    expect((error.cause as TransferError).message).toBe('Message failed authentication');
    expect(recv.n).toBe(0);
    expect(recv.decrypt(genuine)).toEqual(Uint8Array.of(1, 2, 3));
    expect(recv.n).toBe(1);
  });

  test('a disposed state is closed both ways', async () => {
    const { send, recv } = await states();
    send.dispose();
    recv.dispose();
    expect(send.key).toBeNull();
    expect((await rejection(() => send.encrypt(Uint8Array.of(1)))).message).toBe('Tunnel closed');
    expect((await rejection(() => recv.decrypt(new Uint8Array(16)))).message).toBe('Tunnel closed');
  });
});

test('the matching number is the first four bytes of HKDF-SHA-256 with a zero salt, modulo a million', async () => {
  for (let seed = 0; seed < 20; seed++) {
    const hash = new Uint8Array(32).map((_, i) => (i * 37 + seed * 101) & 0xff);
    const block = Buffer.from(hkdfSync('sha256', hash, new Uint8Array(32), MATCHING_NUMBER_LABEL, 4));
    expect(await matchingNumber(hash)).toBe(String(block.readUInt32BE(0) % 1_000_000).padStart(6, '0'));
  }
});

describe('framing', () => {
  test('a body of 65,535 bytes is framed; one byte more is refused', () => {
    const framed = frame(new Uint8Array(65_535).fill(3));
    expect(Array.from(framed.subarray(0, 2))).toEqual([0xff, 0xff]);
    expect(() => frame(new Uint8Array(65_536))).toThrow(new Error('Frame too long'));
  });

  test('a frame split across three pushes, once inside its length, comes out once and whole', () => {
    const reader = new FrameReader();
    const bytes = frame(Uint8Array.of(1, 2, 3, 4, 5));
    expect(reader.push(bytes.subarray(0, 1))).toEqual([]);
    expect(reader.push(bytes.subarray(1, 4))).toEqual([]);
    expect(reader.push(bytes.subarray(4))).toEqual([Uint8Array.of(1, 2, 3, 4, 5)]);
    expect(reader.push(new Uint8Array(0))).toEqual([]);
  });

  test('several frames in one push come out in order, an empty one included, and a tail waits', () => {
    const reader = new FrameReader();
    const tail = frame(Uint8Array.of(9, 9));
    const joined = new Uint8Array([...frame(Uint8Array.of(1)), ...frame(new Uint8Array(0)), ...frame(Uint8Array.of(2, 3)), ...tail.subarray(0, 3)]);
    expect(reader.push(joined)).toEqual([Uint8Array.of(1), new Uint8Array(0), Uint8Array.of(2, 3)]);
    expect(reader.push(tail.subarray(3))).toEqual([Uint8Array.of(9, 9)]);
  });

  // Whole frames come out as views of the piece, cut ones are joined: either way every body comes
  // out once, whole and in order, however the connection cuts the stream.
  test.each([1, 2, 3, 7, 49_153, 65_536, 200_000])('frames of every size pushed in pieces of %i bytes come out whole and in order', (piece) => {
    const sizes = [0, 1, 2, 5, 49_152, 65_535, 3, 0, 49_169];
    const sent = sizes.map((size, index) => Uint8Array.from({ length: size }, (_, i) => (i * 31 + index) & 0xff));
    const stream = new Uint8Array(sent.reduce((sum, body) => sum + 2 + body.length, 0));
    let at = 0;
    for (const body of sent) {
      stream.set(frame(body), at);
      at += 2 + body.length;
    }
    const reader = new FrameReader();
    const received: Uint8Array[] = [];
    for (let from = 0; from < stream.length; from += piece) received.push(...reader.push(stream.slice(from, from + piece)));
    expect(received.map((body) => body.length)).toEqual(sizes);
    received.forEach((body, index) => expect(Buffer.from(body).equals(Buffer.from(sent[index] as Uint8Array))).toBe(true));
    expect(reader.push(new Uint8Array(0))).toEqual([]);
  });
});
