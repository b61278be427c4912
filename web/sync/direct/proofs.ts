// The proofs and introductions of a direct-sync session: each side's HELLO proves it holds this
// vault's data key over the handshake, then INFO names the devices and agrees on the sync id.
import { wipe } from '../../core/crypto';
import { newSyncId } from '../engine/folder';
import { getSyncVault, turnOnSync, type SyncVaultState } from '../engine/store';
import { deriveLinkKey } from '../engine/syncKeys';
import { randomKeyBytes } from '../phoneLink';
import { isObject, readJson, type SessionContext } from './context';
import { DIRECT_PROTOCOL, DirectSyncError, KIND, linkProof, MAX_NAME_LENGTH, readInfo, sameProof } from './protocol';

export class ProofStage {
  private handshakeHash: Uint8Array | null = null;
  private helloSent = false;
  private helloReceived = false;
  private peerProven = false;
  private infoSent = false;

  /** `lead` runs the scanning side's exchange once both sides are introduced. */
  constructor(
    private readonly session: SessionContext,
    private readonly lead: () => Promise<void>,
  ) {}

  /** Whether the phone's HELLO proved this vault: nothing else of it is read before. */
  get proven(): boolean {
    return this.peerProven;
  }

  /** Sends this side's HELLO over the handshake just completed. */
  async sendHello(handshakeHash: Uint8Array): Promise<void> {
    const session = this.session;
    this.handshakeHash = handshakeHash;
    const linkKey = await deriveLinkKey(session.dataKey());
    let proof: string;
    try {
      proof = await linkProof(linkKey, session.role, session.deps.vaultId, handshakeHash);
    } finally {
      wipe(linkKey);
    }
    await session.send(KIND.hello, JSON.stringify({ v: DIRECT_PROTOCOL, proof }));
    this.helloSent = true;
    await this.tryInfo();
  }

  async receiveHello(body: Uint8Array): Promise<void> {
    const session = this.session;
    if (session.stage !== 'hello' || this.helloReceived) throw new DirectSyncError('failed');
    this.helloReceived = true;
    const value = readJson(body);
    if (!isObject(value)) throw new DirectSyncError('failed');
    if (value.v !== DIRECT_PROTOCOL) throw new DirectSyncError('version');
    const linkKey = await deriveLinkKey(session.dataKey());
    let expected: string;
    try {
      expected = await linkProof(linkKey, session.role === 'shows' ? 'scans' : 'shows', session.deps.vaultId, this.handshakeHash as Uint8Array);
    } finally {
      wipe(linkKey);
    }
    if (!sameProof(value.proof, expected)) throw new DirectSyncError('other-vault');
    this.peerProven = true;
    await this.tryInfo();
  }

  async receiveInfo(body: Uint8Array): Promise<void> {
    const session = this.session;
    if (session.peer) throw new DirectSyncError('failed');
    const info = readInfo(readJson(body), session.role === 'shows');
    if (!info) throw new DirectSyncError('failed');
    session.peer = info;
    session.outcome.peerName = info.name;
    if (session.role === 'scans') await this.introduced();
    else await this.tryInfo();
  }

  // The showing side answers INFO; it sends its own only once the phone's has come.
  private async tryInfo(): Promise<void> {
    const session = this.session;
    if (session.role === 'scans') {
      await this.sendScanningInfo();
      return;
    }
    if (this.infoSent || !this.helloSent || !this.peerProven || !session.peer) return;
    const row = await this.startInfo();
    const peer = session.peer;
    if (peer.deviceId === row.deviceId) throw new DirectSyncError('same-device');
    let syncId = row.enabled ? row.syncId : null;
    if (syncId === null) {
      syncId = peer.syncId ?? newSyncId(randomKeyBytes(16));
      if (session.deps.oneWay) session.agreedSyncId = syncId;
      else await turnOnSync(session.deps.vaultId, syncId, session.deps.now());
    }
    session.stage = 'ready';
    session.progress();
    await this.sendInfo(row.deviceId, syncId);
  }

  // The scanning side introduces itself first, with its sync id or null while sync is off.
  private async sendScanningInfo(): Promise<void> {
    if (this.infoSent || !this.helloSent || !this.peerProven) return;
    const row = await this.startInfo();
    await this.sendInfo(row.deviceId, row.enabled ? row.syncId : null);
    await this.introduced();
  }

  // INFO is sent once: the vault's sync row it speaks for, read inside the session's work.
  private async startInfo(): Promise<SyncVaultState> {
    this.infoSent = true;
    this.session.stage = 'info';
    return this.syncRow();
  }

  private async syncRow(): Promise<SyncVaultState> {
    const session = this.session;
    await session.deps.enter?.();
    const row = await getSyncVault(session.deps.vaultId);
    session.alive();
    if (!row) throw new DirectSyncError('failed');
    return row;
  }

  private async sendInfo(deviceId: string, syncId: string | null): Promise<void> {
    const session = this.session;
    await session.send(KIND.info, JSON.stringify({ deviceId, name: session.deps.deviceName.slice(0, MAX_NAME_LENGTH), syncId }));
  }

  // The scanning side, once both introductions are made: the same sync id on both, then it leads.
  private async introduced(): Promise<void> {
    const session = this.session;
    if (session.stage !== 'info' || !this.infoSent || !session.peer) return;
    const peer = session.peer;
    const row = await this.syncRow();
    if (peer.deviceId === row.deviceId) throw new DirectSyncError('same-device');
    if (!row.enabled) await turnOnSync(session.deps.vaultId, peer.syncId as string, session.deps.now());
    session.stage = 'ready';
    session.progress();
    session.beside(this.lead);
  }
}
