import { portableRow, parseSyncKey, syncKey } from './kinds';
import { validateRecord } from './records';
import { makeRev } from './revisions';

const ID = '0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9';
const OTHER = '1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d';
const REV = makeRev(1_760_000_000_000, 0, 'a'.repeat(32));
const BLOB = { id: 'ab'.repeat(32), size: 10 };

const note = (change: Record<string, unknown> = {}) => ({
  v: 1,
  kind: 'notes',
  itemId: ID,
  rev: REV,
  deleted: false,
  conflictOf: null,
  hash: 'aGFzaA==',
  row: { id: ID, vault_id: 'v', title: 'Safe', encrypted_body: 'x', category: null, created_at: 't', updated_at: 't' },
  blobs: {},
  ...change,
});
const document = (change: Record<string, unknown> = {}) =>
  note({
    kind: 'documents',
    row: { label: 'Scan', category: 'id', file_name: 'a.pdf', file_type: 'application/pdf', file_size: 3, created_at: 't', updated_at: 't' },
    blobs: { encrypted_file_path: BLOB },
    ...change,
  });
const withRow = (row: Record<string, unknown>) => note({ row: { ...note().row, ...row } });
const withoutRowKey = (key: string) => {
  const row: Record<string, unknown> = { ...note().row };
  delete row[key];
  return note({ row });
};

describe('validateRecord', () => {
  it.each<[string, unknown, string]>([
    ['null', null, 'Not a record'],
    ['a list', [note()], 'Not a record'],
    ['another record version', note({ v: 2 }), 'Record needs a newer Bryndlemar'],
    ['no version, before an unknown kind', note({ v: undefined, kind: 'passwords' }), 'Record needs a newer Bryndlemar'],
    ['an unknown kind, before a bad id', note({ kind: 'passwords', itemId: 'x' }), 'Unknown kind'],
    ['a note named "singleton"', note({ itemId: 'singleton' }), 'Bad id'],
    ['a revision with a short time', note({ rev: REV.slice(1) }), 'Bad revision'],
    ['a deleted flag as text', note({ deleted: 'false' }), 'Bad flag'],
    ['a link to another kind', note({ conflictOf: `credentials/${OTHER}` }), 'Bad link'],
    ['a link without an item id', note({ conflictOf: 'notes/x' }), 'Bad link'],
    ['a copy of the card without its link', note({ kind: 'emergency_cards', itemId: OTHER, row: { encrypted_data: 'x', created_at: 't', updated_at: 't' } }), 'Bad singleton'],
    ['a tombstone with a hash', note({ deleted: true, row: null }), 'Tombstone with content'],
    ['a tombstone without its row key', note({ deleted: true, hash: null, row: undefined }), 'Tombstone with content'],
    ['a live record without a hash', note({ hash: null }), 'Missing content'],
    ['a row that is a list', note({ row: [] }), 'Missing content'],
    ['a column of no table', withRow({ 'title) VALUES (1); --': 'x' }), 'Unknown column'],
    ['a file column inside the row', document({ row: { ...document().row as object, encrypted_file_path: 'x' } }), 'Unknown column'],
    ['an object as a value, before a missing column', note({ row: { title: {}, created_at: 't' } }), 'Bad value'],
    ['a boolean as a value', withRow({ category: true }), 'Bad value'],
    ['a required column left out', withoutRowKey('encrypted_body'), 'Missing column'],
    ['a required column set to null', withRow({ title: null }), 'Missing column'],
    ['a record kind of a newer phone', note({ kind: 'records', row: { kind: 'time_capsule', label: 'x', encrypted_data: 'x', created_at: 't', updated_at: 't' } }), 'Record needs a newer Bryndlemar'],
    ['blobs as a list', document({ blobs: [] }), 'Bad blobs'],
    ['a blob for a column the kind lacks', document({ blobs: { thumbnail_encrypted_path: BLOB } }), 'Unknown file column'],
    ['a blob id in capitals', document({ blobs: { encrypted_file_path: { id: 'AB'.repeat(32), size: 1 } } }), 'Bad blob'],
    ['a negative size', document({ blobs: { encrypted_file_path: { ...BLOB, size: -1 } } }), 'Bad blob'],
    ['a fractional size', document({ blobs: { encrypted_file_path: { ...BLOB, size: 1.5 } } }), 'Bad blob'],
    ['a size past 2^53 - 1', document({ blobs: { encrypted_file_path: { ...BLOB, size: 2 ** 53 } } }), 'Bad blob'],
    ['a size as text', document({ blobs: { encrypted_file_path: { ...BLOB, size: '10' } } }), 'Bad blob'],
  ])('refuses %s', (_what, value, message) => {
    expect(() => validateRecord(value)).toThrow(expect.objectContaining({ name: 'SyncRecordError', message }));
  });

  it('gives the record in its normal form: its own keys in order, links and blobs filled in', () => {
    const { conflictOf: _c, blobs: _b, ...bare } = note({ extra: 'dropped' });
    const normal = validateRecord(bare);
    expect(Object.keys(normal)).toEqual(['v', 'kind', 'itemId', 'rev', 'deleted', 'conflictOf', 'hash', 'row', 'blobs']);
    expect(normal).toMatchObject({ conflictOf: null, blobs: {} });
    expect(validateRecord(note({ deleted: true, hash: null, row: null }))).toMatchObject({ deleted: true, hash: null, row: null });
    expect(validateRecord(document({ blobs: { encrypted_file_path: { id: BLOB.id, size: 0, more: 1 } } })).blobs).toEqual({ encrypted_file_path: { id: BLOB.id, size: 0 } });
    const copy = validateRecord(note({ kind: 'emergency_cards', itemId: OTHER, conflictOf: 'emergency_cards/singleton', row: { encrypted_data: 'x', created_at: 't', updated_at: 't' } }));
    expect(copy.conflictOf).toBe('emergency_cards/singleton');
  });
});

describe('sync keys and rows', () => {
  it.each<[unknown, { kind: string; itemId: string } | null]>([
    [`notes/${ID}`, { kind: 'notes', itemId: ID }],
    ['emergency_cards/singleton', { kind: 'emergency_cards', itemId: 'singleton' }],
    ['notes/a/b', { kind: 'notes', itemId: 'a/b' }],
    ['/notes', null],
    ['notes/', null],
    ['passwords/x', null],
    [42, null],
  ])('parses %s', (text, parsed) => {
    expect(parseSyncKey(text)).toEqual(parsed);
  });

  it('keeps every defined column but the files as stored', () => {
    expect(syncKey('notes', ID)).toBe(`notes/${ID}`);
    const row = { id: ID, vault_id: 'v', label: 'x', file_size: 3, encrypted_file_path: 'big', notes_encrypted: null, other: 1, expires_on_encrypted: undefined };
    expect(portableRow('documents', row)).toEqual({ id: ID, vault_id: 'v', label: 'x', file_size: 3, notes_encrypted: null });
  });
});
