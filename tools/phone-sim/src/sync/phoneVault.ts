// The vault of the simulated phone that syncs through a folder: its items with their stored rows,
// the plain texts it sealed, its files by version, each item's revision, and the devices that
// publish it. Everything follows from the seed and the runs made; the state is kept in a file
// between runs so that edits, deletes and revivals can come in later runs.

import { createHash } from 'node:crypto';

import { VAULT_CHECK_TEXT } from '../../../../web/core/protocol/labels';
import { SeededRandom } from '../random';
import { passwordKey, sealBytes, sealText, storedFileText } from '../seal';
import { TABLES, type Kind } from './columns';

export type Value = string | number | null;

export interface FileState {
  /** Plain size in bytes. */
  size: number;
  version: number;
}

interface Version {
  rev: string;
  row: Record<string, Value>;
  plain: Record<string, string>;
  files: Record<string, FileState>;
}

export interface PhoneItem extends Version {
  kind: Kind;
  itemId: string;
  deleted: boolean;
  /** The last live version, kept for a revival after a delete. */
  lastLive: Version | null;
  edits: number;
}

export interface PhoneDevice {
  id: string;
  clock: string | null;
  /** The revision of each item this device last wrote to its journal. */
  published: Record<string, string>;
  /** The envelope this device last wrote, as JSON, so an unchanged one is not rewritten. */
  envelope: string | null;
}

export interface PhoneState {
  seed: number;
  vaultId: string;
  vaultName: string;
  masterPassword: string;
  dek: string;
  salt: string;
  wrappedDek: string;
  verificationToken: string;
  syncId: string;
  envelopeCounter: number;
  devices: PhoneDevice[];
  items: Record<string, PhoneItem>;
  cursor: number;
}

export interface VaultOptions {
  seed: number;
  /** Credentials beyond the three of every vault. */
  items?: number;
  /** Documents beyond the three of every vault, each `docBytes` long. */
  docs?: number;
  docBytes?: number;
  vaultName?: string;
  masterPassword?: string;
  now: number;
}

export const MAX_DRIFT_MS = 86_400_000;

export function rev(ms: number, counter: number, device: string): string {
  return `${String(ms).padStart(13, '0')}-${String(counter).padStart(10, '0')}-${device}`;
}

/** The phone's clock rule: now with counter 0, or the clock's time with the counter raised. */
export function nextRev(clock: string | null, now: number, device: string): string {
  if (clock === null) return rev(now, 0, device);
  const ms = Number(clock.slice(0, 13));
  const counter = Number(clock.slice(14, 24));
  if (now > ms || ms - now > MAX_DRIFT_MS) return rev(now, 0, device);
  return rev(ms, counter + 1, device);
}

/** The revision under which a deleted item that was edited elsewhere comes back. */
export function revivedRev(deletedRev: string, editedRev: string): string {
  const device = editedRev.slice(25).split('_')[0] as string;
  const suffix = createHash('sha256').update(editedRev, 'utf8').digest().subarray(0, 4).toString('hex');
  return rev(Number(deletedRev.slice(0, 13)), Number(deletedRev.slice(14, 24)) + 1, `${device}_${suffix}`);
}

export function keyOf(kind: Kind, itemId: string): string {
  return `${kind}/${itemId}`;
}

export function deviceIdFor(seed: number, index: number): string {
  return createHash('sha256').update(`phone-sim:${seed}:device:${index}`).digest('hex').slice(0, 32);
}

/** The plain bytes of a stored file at a version. */
export function fileContent(state: PhoneState, itemId: string, column: string, file: FileState): Buffer {
  return new SeededRandom(`${state.seed}:file:${itemId}:${column}:${file.version}`).bytes(file.size);
}

/** The stored file exactly as the phone keeps it and as its blob holds it: the sealed text of its base64. */
export function storedFile(state: PhoneState, itemId: string, column: string, file: FileState): Buffer {
  const random = new SeededRandom(`${state.seed}:seal:${itemId}:${column}:${file.version}`);
  return Buffer.from(storedFileText(Buffer.from(state.dek, 'base64'), fileContent(state, itemId, column, file), random), 'latin1');
}

function seal(state: PhoneState, random: SeededRandom, plain: string): string {
  return sealText(Buffer.from(state.dek, 'base64'), plain, random);
}

/** A new vault as a phone has it when it turns sync on: every item under one first revision. */
export function newVault(options: VaultOptions): PhoneState {
  const random = new SeededRandom(`${options.seed}:sync-vault`);
  const masterPassword = options.masterPassword ?? 'correct horse battery staple';
  const dek = random.bytes(32);
  const salt = random.bytes(32);
  const state: PhoneState = {
    seed: options.seed,
    vaultId: random.uuid(),
    vaultName: options.vaultName ?? 'Family',
    masterPassword,
    dek: dek.toString('base64'),
    salt: salt.toString('base64'),
    wrappedDek: sealBytes(passwordKey(masterPassword, salt), Buffer.from(dek.toString('base64'), 'ascii'), random).toString('base64'),
    verificationToken: sealText(dek, VAULT_CHECK_TEXT, random),
    syncId: random.bytes(16).toString('hex'),
    envelopeCounter: 0,
    devices: [],
    items: {},
    cursor: 0,
  };
  const first = deviceFor(state, { index: 0 });
  const firstRev = nextRev(null, options.now, first.id);
  first.clock = firstRev;
  const time = new Date(options.now - 86_400_000).toISOString();
  const add = (kind: Kind, row: Record<string, Value>, plain: Record<string, string>, files: Record<string, FileState> = {}) => {
    const itemId = TABLES[kind].singleton ? 'singleton' : (row.id as string);
    const stored: Record<string, Value> = { ...row, vault_id: state.vaultId, created_at: time, updated_at: time };
    for (const [column, text] of Object.entries(plain)) stored[column] = seal(state, random, text);
    state.items[keyOf(kind, itemId)] = { kind, itemId, rev: firstRev, deleted: false, row: stored, plain, files, lastLive: null, edits: 0 };
  };
  const credential = (label: string, category: string, fields: Record<string, string>) => {
    const id = random.uuid();
    const dedupe = createHash('sha256').update(`${label}|${fields.username ?? ''}`).digest('hex').slice(0, 16);
    add('credentials', { id, label, category, dedupe_key: dedupe }, { encrypted_data: JSON.stringify(fields) });
  };
  credential('Bank', 'finance', { username: 'ann@example.org', password: 'p@ss wörd 1', url: 'https://bank.example.org' });
  credential('Mail', 'email', { username: 'ann', password: 'hunter2', recoveryEmail: 'ann.backup@example.org' });
  credential('Pension', 'finance', { username: '88-1', password: 'Z9!' });
  for (let i = 0; i < (options.items ?? 0); i++) credential(`Login ${i + 1}`, 'other', { username: `user${i}`, password: random.bytes(9).toString('base64') });
  add('notes', { id: random.uuid(), title: 'Safe', category: 'home' }, { encrypted_body: 'The code is 4711.\nTurn twice.' });
  add('notes', { id: random.uuid(), title: 'Wishes', category: null }, { encrypted_body: 'Plant a tree — ein Baum 🌳' });
  const sizes = [0, 1_000, 40_000, ...Array.from({ length: options.docs ?? 0 }, () => options.docBytes ?? 20_000)];
  sizes.forEach((size, i) => {
    const plain: Record<string, string> = { notes_encrypted: `Scan ${i + 1}` };
    if (i % 2 === 0) plain.expires_on_encrypted = `203${i % 10}-06-30`;
    const row = { id: random.uuid(), label: `Document ${i + 1}`, category: 'identity', file_name: `scan-${i + 1}.pdf`, file_type: 'application/pdf', file_size: size, expires_on_encrypted: null };
    add('documents', row, plain, { encrypted_file_path: { size, version: 0 } });
  });
  for (const [mediaType, size, thumb] of [
    ['video', 30_000, 2_000],
    ['audio', 10_000, 0],
  ] as const) {
    const files: Record<string, FileState> = { encrypted_file_path: { size, version: 0 } };
    if (thumb > 0) files.thumbnail_encrypted_path = { size: thumb, version: 0 };
    const row = {
      id: random.uuid(), label: `Message ${mediaType}`, recipient: 'Sam', category: 'family', media_type: mediaType,
      file_name: mediaType === 'video' ? 'hello.mp4' : 'hello.m4a', file_type: mediaType === 'video' ? 'video/mp4' : 'audio/mp4',
      file_size: size, duration: 42, open_on_encrypted: null, transcript_encrypted: null,
    };
    add('messages', row, { notes_encrypted: `For Sam (${mediaType})` }, files);
  }
  ['seed_phrase', 'subscription', 'professional_contact', 'asset_location', 'final_wishes', 'pet_care'].forEach((kind, i) => {
    add('records', { id: random.uuid(), kind, label: `Record ${kind}`, category: i % 2 ? 'estate' : null }, { encrypted_data: JSON.stringify({ title: `A ${kind}`, detail: `detail ${i}` }) });
  });
  add('emergency_cards', { id: random.uuid() }, { encrypted_data: JSON.stringify({ fullName: 'Ann Example', bloodType: 'O+', allergies: 'Penicillin' }) });
  add('executor_letters', { id: random.uuid() }, { encrypted_data: JSON.stringify({ text: 'Dear executor,\nthe papers are in the blue folder.' }) });
  return state;
}

/** A device of the vault by index (its id follows from the seed) or by id; made on first use. */
export function deviceFor(state: PhoneState, which: { index?: number; id?: string }): PhoneDevice {
  const id = which.id ?? deviceIdFor(state.seed, which.index ?? 0);
  let device = state.devices.find((d) => d.id === id);
  if (!device) {
    device = { id, clock: null, published: {}, envelope: null };
    state.devices.push(device);
  }
  return device;
}

function sortedKeys(state: PhoneState): string[] {
  return Object.keys(state.items).sort();
}

function snapshotOf(item: PhoneItem): Version {
  return { rev: item.rev, row: { ...item.row }, plain: { ...item.plain }, files: JSON.parse(JSON.stringify(item.files)) as Record<string, FileState> };
}

export interface Change {
  now: number;
  device: PhoneDevice;
  /** Revisions this far ahead of now instead of now (a phone whose clock was set wrong). */
  aheadMs?: number;
}

// The newest revision the vault holds, found once per state and kept up to date by stamp.
const newestRevs = new WeakMap<PhoneState, string | null>();

// The device first takes in every revision the vault holds, as a device that caught up would.
function stamp(state: PhoneState, change: Change): string {
  let newest = newestRevs.get(state);
  if (newest === undefined) newest = Object.values(state.items).reduce<string | null>((max, item) => (max === null || item.rev > max ? item.rev : max), null);
  const clock = newest !== null && newest > (change.device.clock ?? '') ? newest : change.device.clock;
  const next = nextRev(clock, change.now + (change.aheadMs ?? 0), change.device.id);
  change.device.clock = next;
  newestRevs.set(state, newest !== null && newest > next ? newest : next);
  return next;
}

/** Edits the next live items in key order; gives their keys. */
export function editItems(state: PhoneState, count: number, change: Change): string[] {
  const keys = sortedKeys(state).filter((key) => !(state.items[key] as PhoneItem).deleted);
  const edited: string[] = [];
  for (let i = 0; i < count && keys.length > 0; i++) {
    const key = keys[state.cursor % keys.length] as string;
    state.cursor += 1;
    const item = state.items[key] as PhoneItem;
    item.edits += 1;
    const n = item.edits;
    const random = new SeededRandom(`${state.seed}:edit:${key}:${n}`);
    const label = TABLES[item.kind].label;
    if (label) item.row[label] = `${String(item.row[label]).split(' ✎')[0]} ✎${n}`;
    for (const column of Object.keys(item.plain)) {
      const plain = item.plain[column] as string;
      item.plain[column] = TABLES[item.kind].sealed[column] === 'record' ? JSON.stringify({ ...JSON.parse(plain), edit: n }) : `${plain.split(' [edit')[0]} [edit ${n}]`;
      item.row[column] = seal(state, random, item.plain[column] as string);
    }
    const file = item.files.encrypted_file_path;
    if (file && item.kind === 'documents') {
      item.files.encrypted_file_path = { size: file.size + 7, version: file.version + 1 };
      item.row.file_size = file.size + 7;
    }
    item.row.updated_at = new Date(change.now).toISOString();
    item.rev = stamp(state, change);
    edited.push(key);
  }
  return edited;
}

/** Adds new documents, each with a payload of `size` bytes, as the phone's user does; gives their keys. */
export function addDocuments(state: PhoneState, count: number, size: number, change: Change): string[] {
  const added: string[] = [];
  for (let i = 0; i < count; i++) {
    const n = Object.values(state.items).filter((item) => item.kind === 'documents').length + 1;
    const random = new SeededRandom(`${state.seed}:new-document:${n}`);
    const itemId = random.uuid();
    const time = new Date(change.now).toISOString();
    const plain = { notes_encrypted: `Added on the phone ${n}` };
    const row: Record<string, Value> = {
      id: itemId, label: `New document ${n}`, category: 'identity', file_name: `added-${n}.pdf`, file_type: 'application/pdf',
      file_size: size, expires_on_encrypted: null, vault_id: state.vaultId, created_at: time, updated_at: time,
      notes_encrypted: seal(state, random, plain.notes_encrypted),
    };
    const key = keyOf('documents', itemId);
    state.items[key] = { kind: 'documents', itemId, rev: stamp(state, change), deleted: false, row, plain, files: { encrypted_file_path: { size, version: 0 } }, lastLive: null, edits: 0 };
    added.push(key);
  }
  return added;
}

/** Deletes live items from the end of the key order; gives their keys. */
export function deleteItems(state: PhoneState, count: number, change: Change): string[] {
  const keys = sortedKeys(state).filter((key) => !(state.items[key] as PhoneItem).deleted).reverse().slice(0, count);
  for (const key of keys) {
    const item = state.items[key] as PhoneItem;
    item.lastLive = snapshotOf(item);
    item.deleted = true;
    item.rev = stamp(state, change);
  }
  return keys;
}

/**
 * Brings deleted items back as a phone does when an edit made elsewhere before the delete meets
 * it: the last live version under the revision directly above the delete.
 */
export function reviveItems(state: PhoneState, count: number): string[] {
  const keys = sortedKeys(state).filter((key) => (state.items[key] as PhoneItem).deleted && (state.items[key] as PhoneItem).lastLive).slice(0, count);
  for (const key of keys) {
    const item = state.items[key] as PhoneItem;
    const last = item.lastLive as Version;
    item.rev = revivedRev(item.rev, last.rev);
    newestRevs.delete(state);
    item.row = last.row;
    item.plain = last.plain;
    item.files = last.files;
    item.deleted = false;
    item.lastLive = null;
  }
  return keys;
}

/** A new master password: new salt and wrapped key, and the envelope counter one higher. */
export function changePassword(state: PhoneState, password: string): void {
  const random = new SeededRandom(`${state.seed}:password:${state.envelopeCounter + 1}`);
  const salt = random.bytes(32);
  const dek = Buffer.from(state.dek, 'base64');
  state.masterPassword = password;
  state.salt = salt.toString('base64');
  state.wrappedDek = sealBytes(passwordKey(password, salt), Buffer.from(dek.toString('base64'), 'ascii'), random).toString('base64');
  state.envelopeCounter += 1;
}
