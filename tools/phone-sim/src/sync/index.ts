// The simulated phone's sync folder: make or load its vault, change it, and write one device's runs.

import { existsSync, readFileSync, writeFileSync } from 'node:fs';

import { addDocuments, changePassword, deleteItems, deviceFor, editItems, newVault, reviveItems, type PhoneState } from './phoneVault';
import { expectedItems, writeDeviceRun, type FolderFault, type RunReport } from './folderWriter';

export type { PhoneState } from './phoneVault';
export type { FolderFault, RunReport } from './folderWriter';
export { SYNC_ROOT, COMPACT_AFTER, payloadFiles } from './folderWriter';

export const FOLDER_FAULTS: readonly (FolderFault | 'future')[] = ['mac', 'envelope-v2', 'blob-missing', 'blob-partial', 'record-v2', 'future'];

export interface FolderOptions {
  /** The folder the user chose; "Bryndlemar Sync/<syncId>/…" is written inside it. */
  dir: string;
  /** Where the phone keeps its vault between runs (holds the data key: a test file). */
  state: string;
  seed?: number;
  items?: number;
  docs?: number;
  docBytes?: number;
  vaultName?: string;
  device?: number;
  deviceId?: string;
  edit?: number;
  delete?: number;
  revive?: number;
  /** New documents added in each run, of `docBytes` each. */
  addDocs?: number;
  runs?: number;
  password?: string;
  faults?: readonly string[];
  now?: number;
}

export interface FolderResult {
  syncId: string;
  vaultId: string;
  deviceId: string;
  runs: RunReport[];
  edited: string[];
  deleted: string[];
  revived: string[];
  added: string[];
}

const FUTURE_MS = 2 * 86_400_000;

export function loadPhoneState(path: string): PhoneState | null {
  return existsSync(path) ? (JSON.parse(readFileSync(path, 'utf8')) as PhoneState) : null;
}

/** Makes or loads the phone's vault, applies the changes asked for and writes the device's runs. */
export function runFolder(options: FolderOptions): FolderResult {
  const faults = new Set(options.faults ?? []);
  for (const fault of faults) if (!FOLDER_FAULTS.includes(fault as FolderFault)) throw new Error(`Unknown fault "${fault}"; known: ${FOLDER_FAULTS.join(', ')}`);
  const now = options.now ?? Date.now();
  const state = loadPhoneState(options.state) ?? newVault({ seed: options.seed ?? 1, items: options.items, docs: options.docs, docBytes: options.docBytes, vaultName: options.vaultName, now });
  const device = deviceFor(state, { index: options.device, id: options.deviceId });
  const result: FolderResult = { syncId: state.syncId, vaultId: state.vaultId, deviceId: device.id, runs: [], edited: [], deleted: [], revived: [], added: [] };
  if (options.password !== undefined) changePassword(state, options.password);
  const runs = Math.max(1, options.runs ?? 1);
  for (let run = 0; run < runs; run++) {
    const at = now + run;
    const change = { now: at, device, aheadMs: faults.has('future') ? FUTURE_MS : 0 };
    const edited = editItems(state, options.edit ?? 0, change);
    result.edited.push(...edited);
    result.deleted.push(...deleteItems(state, options.delete ?? 0, change));
    result.revived.push(...reviveItems(state, options.revive ?? 0));
    result.added.push(...addDocuments(state, options.addDocs ?? 0, options.docBytes ?? 20_000, change));
    const newerRecords = faults.has('record-v2') ? new Set(edited) : undefined;
    result.runs.push(writeDeviceRun(state, device, options.dir, { now: at, faults: faults as Set<FolderFault>, newerRecords }));
  }
  writeFileSync(options.state, JSON.stringify(state), { mode: 0o600 });
  return result;
}

/** What a reader of the folder must end up with, from the phone's state. */
export function expectedVault(state: PhoneState) {
  return {
    vaultId: state.vaultId,
    vaultName: state.vaultName,
    syncId: state.syncId,
    masterPassword: state.masterPassword,
    dek: state.dek,
    salt: state.salt,
    wrappedDek: state.wrappedDek,
    verificationToken: state.verificationToken,
    envelopeCounter: state.envelopeCounter,
    devices: state.devices.map((d) => d.id),
    items: expectedItems(state),
  };
}
