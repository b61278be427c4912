// The fixture vault the simulated phone backs up: every kind of item, documents of several sizes
// (around the 512 KiB frame size too), messages with and without a thumbnail, and what a reader
// should find after a restore. Everything follows from the seed.

import { createHash } from 'node:crypto';

import { VAULT_CHECK_TEXT } from '../../../web/core/protocol/labels';
import { SeededRandom } from './random';
import { passwordKey, sealBytes, sealText, storedFileText } from './seal';

export const RECORD_KINDS = ['seed_phrase', 'subscription', 'professional_contact', 'asset_location', 'final_wishes', 'pet_care'] as const;

// Sizes whose stored text lands on and just past one frame (524,288 bytes), and an empty file.
export const DOCUMENT_SIZES = [0, 1_000, 294_891, 294_894, 700_000] as const;
const LARGE_DOCUMENT_MB = 8;

export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };
export type JsonObject = { [key: string]: Json };

export interface FixtureOptions {
  seed: number;
  /** Container version; decides which lists the manifest carries (records from 2, the estate from 3). */
  version: number;
  /** Further credentials beyond the fixture's own. */
  items?: number;
  /** Further megabytes of documents, in documents of at most `docMaxMb` (8 MiB unless given). */
  docMb?: number;
  docMaxMb?: number;
  /** The vault id the backup records; null writes a backup without one. */
  vaultId?: string | null;
  vaultName?: string;
  masterPassword?: string;
  createdAt?: string;
  /** Length of the vault's data key; only a damaged vault has another than 32. */
  dekBytes?: number;
}

/** A file payload: its key, the length of its stored text, and the text's bytes on demand. */
export interface Payload {
  key: string;
  bytes: number;
  produce(): Buffer;
}

export interface ExpectedFile {
  size: number;
  sha256: string;
}

export interface ExpectedVault {
  vaultId: string | null;
  vaultName: string;
  masterPassword: string;
  dek: string;
  /** Credentials, documents, notes, messages and records. */
  itemCount: number;
  credentials: { id: string; label: string; category: string; fields: JsonObject }[];
  notes: { id: string; title: string; body: string; category: string | null }[];
  documents: { id: string; label: string; fileName: string; notes: string; expiresOn: string | null; file: ExpectedFile }[];
  messages: { id: string; label: string; recipient: string; mediaType: string; notes: string; openOn: string | null; file: ExpectedFile; thumbnail: ExpectedFile | null }[];
  records: { id: string; kind: string; label: string; data: JsonObject }[];
  emergencyCard: JsonObject | null;
  executorLetter: string | null;
}

export interface Fixture {
  manifest: JsonObject;
  payloads: Payload[];
  expected: ExpectedVault;
}

function storedLength(size: number): number {
  const plain = 4 * Math.ceil(size / 3);
  return 4 * Math.ceil((28 + plain) / 3);
}

function fileBytes(seed: number, key: string, size: number): Buffer {
  return new SeededRandom(`${seed}:content:${key}`).bytes(size);
}

function describe(bytes: Buffer): ExpectedFile {
  return { size: bytes.length, sha256: createHash('sha256').update(bytes).digest('hex') };
}

/** Builds the fixture vault and its manifest (with `files` empty; the container fills it). */
export function buildFixture(options: FixtureOptions): Fixture {
  const { seed, version } = options;
  const random = new SeededRandom(seed);
  const createdAt = options.createdAt ?? new Date(Date.UTC(2025, 0, 1) + (seed % 1000) * 3_600_000).toISOString();
  const masterPassword = options.masterPassword ?? 'correct horse battery staple';
  // Drawn either way, so that a backup with another vault id holds the same item ids.
  const drawnId = random.uuid();
  const vaultId = options.vaultId === undefined ? drawnId : options.vaultId;
  const vaultName = options.vaultName ?? 'Family';
  const dek = random.bytes(options.dekBytes ?? 32);
  const vaultSalt = random.bytes(32);
  const itemTime = (minutesBefore: number) => new Date(Date.parse(createdAt) - minutesBefore * 60_000).toISOString();
  const seal = (text: string) => sealText(dek, text, random);

  const expected: ExpectedVault = {
    vaultId,
    vaultName,
    masterPassword,
    dek: dek.toString('base64'),
    itemCount: 0,
    credentials: [],
    notes: [],
    documents: [],
    messages: [],
    records: [],
    emergencyCard: null,
    executorLetter: null,
  };
  const payloads: Payload[] = [];

  const vault: JsonObject = {};
  if (vaultId !== null) vault.id = vaultId;
  Object.assign(vault, {
    name: vaultName,
    salt: vaultSalt.toString('base64'),
    wrapped_dek: sealBytes(passwordKey(masterPassword, vaultSalt), Buffer.from(dek.toString('base64'), 'ascii'), random).toString('base64'),
    verification_token: seal(VAULT_CHECK_TEXT),
    biometric_enabled: false,
  });

  const credentials: JsonObject[] = [];
  const addCredential = (label: string, category: string, fields: JsonObject, minutes: number) => {
    const id = random.uuid();
    credentials.push({ id, label, category, encrypted_data: seal(JSON.stringify(fields)), created_at: itemTime(minutes + 60), updated_at: itemTime(minutes) });
    expected.credentials.push({ id, label, category, fields });
  };
  addCredential('Bank', 'finance', { username: 'ann@example.org', password: 'p@ss wörd 1', url: 'https://bank.example.org', notes: 'Branch 12' }, 5);
  addCredential('Mail', 'email', { username: 'ann', password: 'hunter2', recoveryEmail: 'ann.backup@example.org' }, 6);
  const estate: JsonObject = version >= 3 ? { ownership: 'joint', instructions: 'Ask the notary' } : {};
  addCredential('Pension', 'finance', { username: '88-1', password: 'Z9!', ...(version >= 3 ? { estate } : {}) }, 7);
  for (let i = 0; i < (options.items ?? 0); i++) {
    addCredential(`Login ${i + 1}`, 'other', { username: `user${i}`, password: random.bytes(9).toString('base64') }, 10 + (i % 5000));
  }

  const notes: JsonObject[] = [];
  for (const [title, body, category] of [
    ['Safe', 'The code is 4711.\nTurn twice.', 'home'],
    ['Wishes', 'Plant a tree — ein Baum 🌳', null],
  ] as const) {
    const id = random.uuid();
    notes.push({ id, title, encrypted_body: seal(body), category, created_at: itemTime(30), updated_at: itemTime(20) });
    expected.notes.push({ id, title, body, category });
  }

  // Regenerated on demand, so a large backup never holds all its files at once.
  const filePayload = (key: string, size: number): Payload => ({
    key,
    bytes: storedLength(size),
    produce: () => Buffer.from(storedFileText(dek, fileBytes(seed, key, size), new SeededRandom(`${seed}:seal:${key}`)), 'latin1'),
  });

  const documents: JsonObject[] = [];
  const documentSizes: number[] = [...DOCUMENT_SIZES];
  let extra = Math.round((options.docMb ?? 0) * 1024 * 1024);
  const largest = Math.max(1, Math.round((options.docMaxMb ?? LARGE_DOCUMENT_MB) * 1024 * 1024));
  while (extra > 0) {
    documentSizes.push(Math.min(extra, largest));
    extra -= largest;
  }
  documentSizes.forEach((size, i) => {
    const id = random.uuid();
    const notesText = `Scan ${i + 1}`;
    const expiresOn = i % 2 === 0 ? `203${i % 10}-06-30` : null;
    const bytes = fileBytes(seed, id, size);
    documents.push({
      id,
      label: `Document ${i + 1}`,
      category: 'identity',
      file_name: `scan-${i + 1}.pdf`,
      file_type: 'application/pdf',
      file_size: size,
      notes_encrypted: seal(notesText),
      expires_on_encrypted: expiresOn === null ? null : seal(expiresOn),
      created_at: itemTime(40),
      updated_at: itemTime(40 - i),
    });
    payloads.push(filePayload(id, size));
    expected.documents.push({ id, label: `Document ${i + 1}`, fileName: `scan-${i + 1}.pdf`, notes: notesText, expiresOn, file: describe(bytes) });
  });

  const messages: JsonObject[] = [];
  if (version >= 2) {
    for (const [mediaType, size, thumbSize, openOn] of [
      ['video', 90_000, 3_000, '2040-01-01'],
      ['audio', 40_000, 0, null],
    ] as const) {
      const id = random.uuid();
      const media = fileBytes(seed, id, size);
      const thumbnail = thumbSize > 0 ? fileBytes(seed, `${id}-thumb`, thumbSize) : null;
      const notesText = `For Sam (${mediaType})`;
      messages.push({
        id,
        label: `Message ${mediaType}`,
        recipient: 'Sam',
        category: 'family',
        media_type: mediaType,
        file_name: mediaType === 'video' ? 'hello.mp4' : 'hello.m4a',
        file_type: mediaType === 'video' ? 'video/mp4' : 'audio/mp4',
        file_size: size,
        duration: 42,
        has_thumbnail: thumbnail !== null,
        notes_encrypted: seal(notesText),
        open_on_encrypted: openOn === null ? null : seal(openOn),
        transcript_encrypted: null,
        created_at: itemTime(50),
        updated_at: itemTime(45),
      });
      payloads.push(filePayload(id, size));
      if (thumbnail) payloads.push(filePayload(`${id}-thumb`, thumbSize));
      expected.messages.push({
        id,
        label: `Message ${mediaType}`,
        recipient: 'Sam',
        mediaType,
        notes: notesText,
        openOn,
        file: describe(media),
        thumbnail: thumbnail ? describe(thumbnail) : null,
      });
    }
  }

  const records: JsonObject[] = [];
  if (version >= 2) {
    RECORD_KINDS.forEach((kind, i) => {
      const id = random.uuid();
      const data: JsonObject = { title: `A ${kind}`, detail: `detail ${i}`, amount: i * 10 };
      records.push({ id, kind, label: `Record ${kind}`, category: i % 2 ? 'estate' : null, encrypted_data: seal(JSON.stringify(data)), created_at: itemTime(60), updated_at: itemTime(55) });
      expected.records.push({ id, kind, label: `Record ${kind}`, data });
    });
  }

  const manifest: JsonObject = { version, purpose: 'personal', createdAt, vault, credentials, documents, notes };
  if (version >= 2) {
    manifest.messages = messages;
    const card: JsonObject = { fullName: 'Ann Example', bloodType: 'O+', allergies: 'Penicillin', emergencyContacts: [{ name: 'Sam', phone: '+49 30 1234', relationship: 'son' }] };
    manifest.emergencyCard = { id: random.uuid(), encrypted_data: seal(JSON.stringify(card)), created_at: itemTime(70), updated_at: itemTime(65) };
    expected.emergencyCard = card;
    manifest.coverageDismissed = ['pets'];
    manifest.records = records;
  }
  if (version >= 3) {
    const letter = 'Dear executor,\nthe papers are in the blue folder.';
    manifest.executorLetter = { encrypted_data: seal(letter), created_at: itemTime(80), updated_at: itemTime(75) };
    expected.executorLetter = letter;
  }
  manifest.files = {};
  manifest.skippedFiles = [];
  expected.itemCount = credentials.length + documents.length + notes.length + messages.length + records.length;
  return { manifest, payloads, expected };
}
