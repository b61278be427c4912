// The phone's end of a TCP connection to the desktop, as frames: the dial to the code's addresses
// (loopback or the test's own namespace only) and a reader of whole frames.
import { connect, type Socket } from 'node:net';

import { mayDial } from '../transfer/dial';
import { Frames } from '../transfer/noise';
import type { Wire } from './phone';

export function socketWire(socket: Socket): Wire {
  const frames = new Frames();
  const queue: Buffer[] = [];
  let wake: (() => void) | null = null;
  let closed = false;
  let heardAt = Date.now();
  const notify = () => {
    const waiting = wake;
    wake = null;
    waiting?.();
  };
  socket.on('data', (chunk: Buffer) => {
    heardAt = Date.now();
    queue.push(...frames.push(chunk));
    notify();
  });
  socket.on('close', () => {
    closed = true;
    notify();
  });
  socket.on('error', () => {});
  return {
    get closed() {
      return closed && queue.length === 0;
    },
    get heardAt() {
      return heardAt;
    },
    async next(timeoutMs) {
      const deadline = Date.now() + timeoutMs;
      while (queue.length === 0) {
        if (closed || Date.now() >= deadline) return null;
        await new Promise<void>((resolve) => {
          wake = resolve;
          setTimeout(resolve, Math.min(200, Math.max(1, deadline - Date.now())));
        });
      }
      return queue.shift() as Buffer;
    },
    async write(bytes) {
      if (closed) throw new Error('closed');
      if (!socket.write(bytes)) {
        await new Promise<void>((resolve) => {
          const done = () => {
            socket.off('drain', done);
            socket.off('close', done);
            resolve();
          };
          socket.on('drain', done);
          socket.on('close', done);
        });
      }
    },
    close() {
      socket.destroy();
    },
  };
}

/** Connects to the first of the code's addresses that answers within the budget. */
export async function dialCode(addresses: readonly string[], port: number, budgetMs: number, say: (line: string) => void): Promise<Socket> {
  const deadline = Date.now() + budgetMs;
  for (const address of addresses) {
    if (!mayDial(address)) {
      say(`refused ${address}`);
      continue;
    }
    const left = deadline - Date.now();
    if (left <= 0) break;
    const socket = await new Promise<Socket | null>((resolve) => {
      const attempt = connect({ host: address, port });
      const timer = setTimeout(() => {
        attempt.destroy();
        resolve(null);
      }, left);
      attempt.once('connect', () => {
        clearTimeout(timer);
        resolve(attempt);
      });
      attempt.once('error', () => {
        clearTimeout(timer);
        resolve(null);
      });
    });
    if (socket) {
      socket.setNoDelay(true);
      say(`dialled ${address}:${port}`);
      return socket;
    }
  }
  throw new Error('unreachable: no address of the code answered');
}
