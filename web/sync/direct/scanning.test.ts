/** @jest-environment node */
// The scanning side of a direct sync, as the phone runs it, against the desktop's showing side. The
// phone is a second device in this process: its own copy of the page's modules, its own fake host
// and its own key holder, with its stored files in memory. It merges both ways, so every write it
// makes lands in an import session the test keeps open around it.
import { createHash } from 'node:crypto';

import { expectedVault } from '../../../tools/phone-sim/src/sync';
import { storedFile, type PhoneState } from '../../../tools/phone-sim/src/sync/phoneVault';
import { wipeDEK } from '../../core/dataKey/holder';
import { FakeHost, ipcFor, useFakeHost } from '../../test/fakeHost';
import { desktopVault, memoryLink, phoneRecord, phoneState } from '../../test/directPeers';
import { codeOf, settled } from '../../test/showingSession';
import { desktopMatches } from '../../test/syncFolders';
import { importWrites, stagedFileSink } from './desktop';
import { FILE_CHUNK_BYTES, type BlobSink, type DirectLink, type DirectSyncDeps, type LinkTransport } from './protocol';
import { startShowingCode } from './session';

jest.mock('../../core/host/ipc', () => jest.requireActual('../../test/fakeHost').fakeIpc);

const host = useFakeHost();
const sha256Hex = (bytes: Uint8Array) => createHash('sha256').update(bytes).digest('hex');

afterEach(() => wipeDEK());

type Modules = {
  peers: typeof import('../../test/directPeers');
  session: typeof import('./session');
  engine: typeof import('../engine');
  database: typeof import('../../core/database/desktopDatabase');
  migrations: typeof import('../../core/database/migrations');
};

// The phone's vault: the simulated phone's items, their files kept by path in memory, sync on.
async function phoneDevice(state: PhoneState, options: { dek?: string } = {}) {
  let modules!: Modules;
  const phoneHost = new FakeHost();
  // The desktop's modules are already bound; forgetting them lets the phone's load afresh.
  jest.resetModules();
  jest.isolateModules(() => {
    // The phone's modules speak to the phone's own host.
    jest.doMock('../../core/host/ipc', () => ipcFor(phoneHost));
    modules = {
      peers: require('../../test/directPeers'),
      session: require('./session'),
      engine: require('../engine'),
      database: require('../../core/database/desktopDatabase'),
      migrations: require('../../core/database/migrations'),
    };
  });
  jest.doMock('../../core/host/ipc', () => jest.requireActual('../../test/fakeHost').fakeIpc);
  const files = new Map<string, Uint8Array>();
  await modules.peers.desktopVault(options.dek ? { ...state, dek: options.dek } : state, { syncOn: true });
  const imports = modules.database.desktopImportCommands;
  await imports.begin(null);
  await modules.migrations.runMigrations(new modules.database.DesktopDatabase());
  const records = Object.keys(state.items).map((key) => phoneRecord(state, key));
  const result = await modules.engine.syncVault(state.vaultId, [{ peerId: 'c'.repeat(32), records: records.map((r) => modules.engine.validateRecord(r)) }], {
    oneWay: true,
    blobs: {
      describe: async () => null,
      duplicate: async () => {
        throw new Error('no copies');
      },
      fetch: async (_kind, column, itemId) => {
        const key = Object.keys(state.items).find((k) => state.items[k]?.itemId === itemId) as string;
        const file = state.items[key]?.files[column];
        if (!file) return null;
        const path = `files/${itemId}-${column}.enc`;
        files.set(path, new Uint8Array(storedFile(state, itemId, column, file)));
        return path;
      },
    },
  });
  expect(result.waiting).toBe(0);

  const reads: number[] = [];
  const deps = (link: DirectLink): DirectSyncDeps => ({
    link,
    vaultId: state.vaultId,
    deviceName: "Ann's phone",
    now: () => Date.now(),
    hold: () => () => {},
    hashFile: async (path) => sha256Hex(files.get(path) as Uint8Array),
    ownFiles: {
      size: async (path) => files.get(path)?.length ?? null,
      read: async (path, offset, length) => {
        reads.push(length);
        return (files.get(path) as Uint8Array).slice(offset, offset + length);
      },
      receive: (): BlobSink => {
        throw new Error('the desktop offers no files');
      },
      duplicate: async () => {
        throw new Error('no copies');
      },
    },
  });
  return {
    modules,
    host: phoneHost,
    reads,
    scan: (code: string, link: DirectLink) => modules.session.startFromScannedCode(code, deps(link)),
    scanWith: (code: string, overrides: Partial<DirectSyncDeps>) => modules.session.startFromScannedCode(code, { ...deps(dialTo(null)), ...overrides }),
    /** Keeps what the phone wrote, and puts the test's own host back in place. */
    finish: async () => {
      await imports.commit();
      phoneHost.close();
    },
  };
}

// The phone's end of the desktop's memory link, as a dialled connection.
function dialTo(memory: ReturnType<typeof memoryLink> | null, dialled: string[] = []): DirectLink {
  return {
    listen: () => Promise.reject(new Error('the phone never listens here')),
    connect: async (address) => {
      dialled.push(address);
      if (!memory) throw new Error('unreachable');
      const wire = memory.connect();
      let handlers: { onData: (bytes: Uint8Array) => void; onClose: () => void } | null = null;
      const pump = async () => {
        for (;;) {
          const body = await wire.next(60_000);
          if (body) {
            const framed = new Uint8Array(2 + body.length);
            framed[0] = body.length >> 8;
            framed[1] = body.length & 0xff;
            framed.set(body, 2);
            handlers?.onData(framed);
          } else if (wire.closed) {
            handlers?.onClose();
            return;
          }
        }
      };
      const transport: LinkTransport = {
        send: (bytes) => wire.write(Buffer.from(bytes)),
        setHandlers: (next) => {
          handlers = next;
          void pump();
        },
        close: () => wire.hangUp(),
      };
      return transport;
    },
  };
}

function desktopSession(state: PhoneState) {
  const memory = memoryLink();
  const deps: DirectSyncDeps = {
    link: memory.link,
    vaultId: state.vaultId,
    deviceName: 'Linux computer',
    now: () => Date.now(),
    hold: () => () => {},
    hashFile: () => Promise.reject(new Error('not used on the desktop')),
    oneWay: { writes: importWrites(state.vaultId), receiveFile: (blob) => stagedFileSink(blob) },
  };
  return { session: startShowingCode(deps), memory };
}

// Both sides of a whole exchange take a while on a busy machine.
const SETTLE_MS = 30_000;

describe('the scanning side against the desktop', () => {
  it('leads the whole exchange: the desktop takes every item and file, the second state, and DONE', async () => {
    // One document bigger than the sender's window, so the sender waits for acknowledgements.
    const state = phoneState({ seed: 8, docs: 2, docBytes: 3_500_000 });
    const phone = await phoneDevice(state);
    await desktopVault(state);
    const desktop = desktopSession(state);
    const dialled: string[] = [];
    const scanning = phone.scan(await codeOf(desktop.session), dialTo(desktop.memory, dialled));
    const phases: string[] = [];
    scanning.subscribe((next) => phases.push(next.phase));

    const total = Object.keys(state.items).length;
    const files = Object.values(state.items).reduce((n, item) => n + Object.keys(item.files).length, 0);
    expect(await settled(desktop.session, SETTLE_MS)).toEqual({ phase: 'done', outcome: { peerName: "Ann's phone", applied: total, conflictCopies: 0, waiting: 0 } });
    expect(await settled(scanning, SETTLE_MS)).toEqual({ phase: 'done', outcome: { peerName: 'Linux computer', applied: 0, conflictCopies: 0, waiting: 0 } });
    expect(dialled).toEqual(['10.213.7.1']);
    expect(phases).toEqual(['syncing', 'syncing', 'done']);
    expect(phone.reads.every((length) => length <= FILE_CHUNK_BYTES)).toBe(true);

    const phoneSync = phone.host.rows('SELECT sync_id FROM sync_vaults');
    const devices = phone.host.rows('SELECT peer_id, name FROM sync_direct_devices');
    await phone.finish();
    await desktopMatches(host, expectedVault(state));
    expect(host.staged.size).toBe(0);
    const desktopRow = host.rows('SELECT device_id, sync_id FROM sync_vaults')[0] as { device_id: string; sync_id: string };
    expect(phoneSync).toEqual([{ sync_id: desktopRow.sync_id }]);
    expect(devices).toEqual([{ peer_id: desktopRow.device_id, name: 'Linux computer' }]);
    expect(files).toBeGreaterThan(0);
  });

  it('ends "other-vault" on both sides when the phone holds another data key', async () => {
    const state = phoneState({ seed: 9 });
    const phone = await phoneDevice(state, { dek: Buffer.alloc(32, 7).toString('base64') });
    await desktopVault(state);
    const desktop = desktopSession(state);
    const scanning = phone.scan(await codeOf(desktop.session), dialTo(desktop.memory));
    expect(await settled(scanning, SETTLE_MS)).toEqual({ phase: 'failed', reason: 'other-vault' });
    expect(await settled(desktop.session, SETTLE_MS)).toEqual({ phase: 'failed', reason: 'other-vault' });
    await phone.finish();
  });

  it.each([
    ['a side that only receives never scans', (code: string) => code, { oneWay: { writes: () => Promise.reject(new Error('no')), receiveFile: () => ({}) as BlobSink } }, 'failed'],
    ['an expired code', (code: string) => code, { now: () => Date.now() + 200_000 }, 'expired'],
    ['a code of another kind', (code: string) => code.replace('bryndlemar-sync:', 'bryndlemar-transfer:'), {}, 'not-a-code'],
    ['a code of a later version', (code: string) => code.replace('bryndlemar-sync:1:', 'bryndlemar-sync:9:'), {}, 'version'],
    ['no address that answers', (code: string) => code, {}, 'unreachable'],
  ] as const)('%s fails before anything is sent', async (_name, edit, overrides, reason) => {
    const state = phoneState({ seed: 10 });
    const phone = await phoneDevice(state);
    await desktopVault(state);
    const desktop = desktopSession(state);
    const code = await codeOf(desktop.session);
    const scanning = phone.scanWith(edit(code), overrides as Partial<DirectSyncDeps>);
    expect(await settled(scanning, SETTLE_MS)).toEqual({ phase: 'failed', reason });
    expect(desktop.memory.state.sentByDesktop).toEqual([]);
    desktop.session.cancel();
    await phone.finish();
  });
});
