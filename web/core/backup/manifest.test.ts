import { Buffer } from 'node:buffer';

import { countBackupItems, manifestHash, manifestHashNow, validateManifest } from './manifest';

type Manifest = { [key: string]: unknown };
const times = { created_at: '2026-01-01T00:00:00.000Z', updated_at: '2026-01-02T00:00:00.000Z' };

function manifest(): Manifest {
  return {
    version: 3,
    createdAt: '2026-01-03T00:00:00.000Z',
    vault: { id: 'v1', name: 'Home', salt: 'c2FsdA==', wrapped_dek: Buffer.alloc(72, 1).toString('base64'), verification_token: 'dG9rZW4=' },
    credentials: [{ id: 'c1', label: '', category: 'other', encrypted_data: 'x', ...times }],
    documents: [{ id: 'd1', label: 'Passport', category: 'id', file_name: 'p.pdf', file_type: 'application/pdf', file_size: 3, ...times }],
    notes: [{ id: 'n1', title: 'Note', encrypted_body: 'x', ...times }],
    messages: [{ id: 'm1', label: 'Hi', category: 'family', media_type: 'audio', file_name: 'a.m4a', file_type: 'audio/mp4', file_size: 3, ...times }],
    records: [{ id: 'r1', kind: 'pet_care', label: 'Rex', encrypted_data: 'x', ...times }],
    files: { d1: 'stored', m1: 'stored' },
  };
}

type Change = (m: Manifest) => void;
const at = (m: Manifest, list: string, i = 0) => (m[list] as Manifest[])[i] as Manifest;
const vault = (m: Manifest) => m.vault as Manifest;

describe('the manifest checks', () => {
  it('accepts a manifest without messages, card and letter, adding them at the end', () => {
    const m = manifest();
    delete m.messages;
    const checked = validateManifest(m);
    expect(checked).toBe(m);
    expect(Object.keys(m).slice(-3)).toEqual(['messages', 'emergencyCard', 'executorLetter']);
    expect(m.messages).toEqual([]);
    expect(m.emergencyCard).toBeNull();
    expect(countBackupItems(checked)).toBe(4);
  });

  it.each<[string, Change, string]>([
    ['a version of 0', (m) => (m.version = 0), 'missing vault security data'],
    ['no vault', (m) => (m.vault = null), 'missing vault security data'],
    ['an empty vault name', (m) => (vault(m).name = ''), 'missing vault security data'],
    ['a null vault id', (m) => (vault(m).id = null), 'missing vault security data'],
    ['an unknown purpose', (m) => (m.purpose = 'party'), 'unknown purpose'],
    ['a drill without nonce', (m) => (m.drill = {}), 'malformed drill'],
    ['notes that are no list', (m) => (m.notes = {}), 'notes is missing or not a list'],
    ['files that are a list', (m) => (m.files = []), 'files is missing or malformed'],
    ['a card without data', (m) => (m.emergencyCard = { encrypted_data: '' }), 'malformed emergency card'],
    ['a letter that is a text', (m) => (m.executorLetter = 'dear'), 'malformed executor letter'],
    ['a document whose size is text', (m) => (at(m, 'documents').file_size = '3'), 'malformed entry in documents'],
    ['a message without media type', (m) => delete at(m, 'messages').media_type, 'malformed entry in messages'],
    ['coverage choices with a number', (m) => (m.coverageDismissed = ['pets', 1]), 'malformed coverage choices'],
    ['records that are no list', (m) => (m.records = 'none'), 'records is not a list'],
    ['a record of an unknown kind', (m) => (at(m, 'records').kind = 'diary'), 'malformed record'],
    ['a document named like a thumbnail', (m) => (at(m, 'documents').id = 'm1-thumb'), 'duplicate item id'],
    ['an expiry date that is a number', (m) => (at(m, 'documents').expires_on_encrypted = 5), 'malformed document expiry date'],
    ['an open-on date that is an object', (m) => (at(m, 'messages').open_on_encrypted = {}), 'malformed message open-on date'],
    ['a transcript that is a list', (m) => (at(m, 'messages').transcript_encrypted = []), 'malformed message transcript'],
    // Faults that used to pass the checks and then fail the import in a misleading way.
    ['two credentials with one id', (m) => (m.credentials as Manifest[]).push({ ...at(m, 'credentials') }), 'duplicate item id'],
    ['two records with one id', (m) => (m.records as Manifest[]).push({ ...at(m, 'records') }), 'duplicate item id'],
    ['a note without its creation time', (m) => delete at(m, 'notes').created_at, 'malformed entry in notes'],
    ['a record without its change time', (m) => delete at(m, 'records').updated_at, 'malformed record'],
    ['a card without its times', (m) => (m.emergencyCard = { encrypted_data: 'x' }), 'malformed emergency card'],
    ['a file that is not a text', (m) => ((m.files as Manifest).d1 = null), 'files is missing or malformed'],
    ['a wrapped key of a 16-byte key', (m) => (vault(m).wrapped_dek = Buffer.alloc(52, 1).toString('base64')), 'missing vault security data'],
    ['no creation time', (m) => delete m.createdAt, 'missing creation time'],
  ])('refuses %s', (_name, change, what) => {
    const m = manifest();
    change(m);
    expect(() => validateManifest(m)).toThrow(expect.objectContaining({ code: 'corrupt', message: `Invalid backup data structure: ${what}` }));
  });

  it('lets credentials without an id and with an empty label pass', () => {
    const m = manifest();
    (m.credentials as Manifest[]).push({ label: '', category: 'c', encrypted_data: 'x', ...times }, { label: '', category: 'c', encrypted_data: 'y', ...times });
    expect(() => validateManifest(m)).not.toThrow();
  });

  it('hashes the compact JSON text in the manifest order', async () => {
    const m = validateManifest(manifest());
    const text = JSON.stringify(m);
    const want = Buffer.from(await globalThis.crypto.subtle.digest('SHA-256', Buffer.from(text, 'utf8'))).toString('hex');
    await expect(manifestHash(m)).resolves.toBe(want);
    await expect(manifestHash(validateManifest(JSON.parse(text)))).resolves.toBe(want);
    expect(manifestHashNow(m)).toBe(want);
    // Text beyond ASCII is hashed as its UTF-8 bytes both ways.
    const named = validateManifest({ ...manifest(), vault: { ...(manifest().vault as Manifest), name: 'Zoë’s € vault 🔐' } });
    expect(manifestHashNow(named)).toBe(await manifestHash(named));
  });
});
