import type { Credential, Document, EmergencyCard, Message, Note, Record as VaultRecord } from '../../core/repositories/types';
import {
  annualCost,
  CORE_SECTIONS,
  credentialItem,
  documentItem,
  emergencyItem,
  formatFileSize,
  formatMoney,
  matchesQuery,
  messageItem,
  noteItem,
  parseAmount,
  parseSecurityQuestions,
  recordItem,
  recordSections,
  RECORD_KIND_CONFIG,
  searchText,
  sectionInfo,
  serializeSecurityQuestions,
  shippedRecordKinds,
  sortItems,
  type DesktopItem,
} from './index';

const at = '2026-03-01T10:00:00.000Z';
const base = { vaultId: 'v', createdAt: at, updatedAt: at };

const credential = (fields: Partial<Credential>): Credential => ({ ...base, id: 'c', label: 'Bank', category: 'finance', ...fields });
const note = (body: string): Note => ({ ...base, id: 'n', title: 'Note', body });
const message = (fields: Partial<Message>): Message => ({
  ...base,
  id: 'm',
  label: 'Hello',
  recipient: null,
  category: 'family',
  mediaType: 'audio',
  fileName: 'a.m4a',
  fileType: 'audio/mp4',
  fileSize: 10,
  duration: null,
  ...fields,
});
const card = (fields: Partial<EmergencyCard>): EmergencyCard => ({ ...base, id: 'e', ...fields });
const record = (kind: VaultRecord['kind'], data: Record<string, unknown>, label = 'Record'): VaultRecord => ({ ...base, id: 'r', kind, label, data });

describe('sections', () => {
  it('puts the five core sections first and the record kinds in sidebar order', () => {
    expect(CORE_SECTIONS.map((s) => s.id)).toEqual(['passwords', 'documents', 'notes', 'messages', 'emergency']);
    expect(shippedRecordKinds()).toEqual(['seed_phrase', 'professional_contact', 'subscription', 'final_wishes', 'pet_care', 'asset_location']);
    expect(recordSections()[2]).toEqual({ id: 'subscription', title: 'Subscriptions and bills', icon: 'repeat-outline' });
  });

  it('finds a section by id, core or record, and nothing for an unknown id', () => {
    expect(sectionInfo('emergency')).toEqual({ id: 'emergency', title: 'Emergency card', icon: 'medkit-outline' });
    expect(sectionInfo('pet_care')?.title).toBe('Pet care');
    expect(sectionInfo('executor_letter')).toBeUndefined();
  });
});

describe('titles and subtitles', () => {
  const long = 'x'.repeat(81);
  it.each<[string, DesktopItem, string, string]>([
    ['a login with a user name', credentialItem(credential({ username: 'ann', url: 'https://bank.example.com' })), 'Bank', 'ann'],
    ['a login without user name shows the site', credentialItem(credential({ username: '', url: 'https://login.bank.co.uk/x' })), 'Bank', 'bank.co.uk'],
    ['a login with an address no browser opens falls back to the category', credentialItem(credential({ url: 'javascript:alert(1)' })), 'Bank', 'finance'],
    ['a document', documentItem({ ...base, id: 'd', label: 'Passport', category: 'id', fileName: 'passport.pdf', fileType: 'application/pdf', fileSize: 1 }), 'Passport', 'passport.pdf'],
    ['a note takes its first non-blank line unchanged', noteItem(note('\n   \n  Call Sam  \nlater')), 'Note', '  Call Sam  '],
    ['a note line of 80 characters is kept whole', noteItem(note('y'.repeat(80))), 'Note', 'y'.repeat(80)],
    ['a note line of 81 characters is cut to 79 and an ellipsis', noteItem(note(long)), 'Note', 'x'.repeat(79) + '\u2026'],
    ['an empty note', noteItem(note(' \n\t')), 'Note', ''],
    ['a message for someone', messageItem(message({ recipient: 'Sam' })), 'Hello', 'For Sam'],
    ['a video without recipient', messageItem(message({ recipient: '', mediaType: 'video' })), 'Hello', 'Video'],
    ['an audio without recipient', messageItem(message({})), 'Hello', 'Audio'],
    ['an emergency card', emergencyItem(card({ fullName: 'Ann Lee', bloodType: 'O+' })), 'Ann Lee', 'Blood type O+'],
    ['an emergency card without name, blood type unknown', emergencyItem(card({ bloodType: 'Unknown' })), 'Emergency card', ''],
    ['a professional contact shows the role', recordItem(record('professional_contact', { role: 'Lawyer' }, 'Jo')), 'Jo', 'Lawyer'],
    ['a pet shows the animal', recordItem(record('pet_care', { animal: 'Cat' })), 'Record', 'Cat'],
    ['a place with a numeric kind shows nothing', recordItem(record('asset_location', { type: 7 })), 'Record', ''],
    ['a recovery phrase never shows a value', recordItem(record('seed_phrase', { words: 'abandon ability' })), 'Record', ''],
    ['a monthly subscription shows its yearly cost', recordItem(record('subscription', { amount: '15.49', frequency: 'Monthly' })), 'Record', '185.88 a year'],
    ['a yearly amount with a comma', recordItem(record('subscription', { amount: '1,200', frequency: 'Yearly' })), 'Record', '1,200.00 a year'],
    ['an unreadable amount shows the frequency', recordItem(record('subscription', { amount: 'abc', frequency: 'Monthly' })), 'Record', 'Monthly'],
    ['an amount without frequency shows nothing', recordItem(record('subscription', { amount: '10' })), 'Record', ''],
  ])('%s', (_name, item, title, subtitle) => {
    expect(item.title).toBe(title);
    expect(item.subtitle).toBe(subtitle);
    expect(item.updatedAt).toBe(at);
  });

  it('keeps the decoded item and its section', () => {
    const pet = record('pet_care', {});
    expect(recordItem(pet)).toMatchObject({ section: 'pet_care', id: 'r', data: pet });
  });
});

describe('search', () => {
  const secrets = {
    login: credentialItem(
      credential({ username: 'ann', password: 'hunter2', securityQuestions: '[{"question":"Pet","answer":"rex"}]', backupCodes: '111-222', notes: 'visa card' }),
    ),
    safe: recordItem(record('asset_location', { name: 'Home safe', where: 'under the stairs', combination: '4711' })),
    phrase: recordItem(record('seed_phrase', { words: 'abandon ability able' }, 'Wallet')),
  };

  it('never searches a secret', () => {
    for (const secret of ['hunter2', 'rex', '111-222', '4711', 'abandon']) {
      expect(Object.values(secrets).filter((item) => matchesQuery(item, secret))).toEqual([]);
    }
    expect(searchText(secrets.phrase)).toBe('Wallet\n');
  });

  it('matches every word of the query, in any case and order', () => {
    const visaBank = credentialItem(credential({ notes: 'Visa card' }));
    const bankOnly = credentialItem(credential({ notes: 'debit' }));
    expect(matchesQuery(visaBank, 'bank  VISA')).toBe(true);
    expect(matchesQuery(visaBank, 'visa bank')).toBe(true);
    expect(matchesQuery(bankOnly, 'bank  visa')).toBe(false);
    expect(matchesQuery(bankOnly, '   ')).toBe(true);
    expect(matchesQuery(secrets.safe, 'STAIRS')).toBe(true);
  });

  it('finds an emergency card by the words and its medical fields', () => {
    const item = emergencyItem(card({ allergies: 'Penicillin', medications: 'none' }));
    expect(matchesQuery(item, 'medical penicillin')).toBe(true);
  });
});

describe('order', () => {
  it('sorts by title ignoring case and accents, keeping equal titles in order', () => {
    const titled = (title: string, id: string) => ({ ...credentialItem(credential({ id })), title });
    const sorted = sortItems([titled('beta', '1'), titled('Émile', '2'), titled('alpha', '3'), titled('Emile', '4'), titled('Alpha', '5')]);
    expect(sorted.map((item) => item.id)).toEqual(['3', '5', '1', '2', '4']);
  });
});

describe('money', () => {
  it.each<[unknown, number]>([
    ['15.49', 15.49],
    [' 1,200 ', 1200],
    ['0', 0],
    ['-5', 0],
    ['abc', 0],
    ['0x1F', 0],
    ['Infinity', 0],
    [undefined, 0],
    ['', 0],
  ])('parseAmount(%p) is %p', (amount, value) => {
    expect(parseAmount(amount)).toBe(value);
  });

  it.each<[string, string | undefined, number]>([
    ['10', 'Weekly', 520],
    ['15.49', 'Monthly', 185.88],
    ['33.33', 'Every 3 months', 133.32],
    ['99.999', 'Yearly', 100],
    ['10', 'Daily', 0],
    ['10', undefined, 0],
  ])('annualCost(%p, %p) is %p', (amount, frequency, cost) => {
    expect(annualCost(amount, frequency)).toBe(cost);
  });

  it.each<[number, string]>([
    [1234.5, '1,234.50'],
    [0, '0.00'],
    [999.994, '999.99'],
    [1234567.891, '1,234,567.89'],
  ])('formatMoney(%p) is %p', (value, text) => {
    expect(formatMoney(value)).toBe(text);
  });
});

describe('file sizes', () => {
  it.each<[number, string]>([
    [512, '512 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [1048576, '1.0 MB'],
    [5000000, '4.8 MB'],
  ])('%p bytes is %p', (bytes, text) => {
    expect(formatFileSize(bytes)).toBe(text);
  });
});

describe('security questions', () => {
  it('reads the JSON form, keeping pairs with a question or an answer', () => {
    const stored = JSON.stringify([
      { question: 'First pet?', answer: '' },
      { question: '', answer: '' },
      { question: 'No answer key' },
      'not a pair',
    ]);
    expect(parseSecurityQuestions(stored)).toEqual([{ question: 'First pet?', answer: '' }]);
  });

  it('reads the older block form, also when the text is JSON but not an array', () => {
    const blocks = 'Q: Street?\nA: Elm\n\nnoise\nA: only an answer\n\nQ: \nA: ';
    expect(parseSecurityQuestions(blocks)).toEqual([
      { question: 'Street?', answer: 'Elm' },
      { question: '', answer: 'only an answer' },
    ]);
    expect(parseSecurityQuestions('42')).toEqual([]);
    expect(parseSecurityQuestions('  ')).toEqual([]);
    expect(parseSecurityQuestions(undefined)).toEqual([]);
  });

  it('writes only pairs with something besides white space, and nothing for none', () => {
    expect(serializeSecurityQuestions([{ question: ' ', answer: '\t' }])).toBe('');
    const written = serializeSecurityQuestions([
      { question: 'Street?', answer: 'Elm' },
      { question: '  ', answer: '' },
    ]);
    expect(written).toBe('[{"question":"Street?","answer":"Elm"}]');
    expect(parseSecurityQuestions(written)).toEqual([{ question: 'Street?', answer: 'Elm' }]);
  });
});

it('describes every record kind with its fields in order', () => {
  expect(RECORD_KIND_CONFIG.asset_location.fields.map((f) => f.key)).toEqual([
    'name', 'type', 'where', 'keyLocation', 'combination', 'notes', 'approxValue', 'currency', 'ownership', 'nominee',
  ]);
  expect(RECORD_KIND_CONFIG.subscription.fields.find((f) => f.key === 'frequency')?.options).toEqual(['Weekly', 'Monthly', 'Every 3 months', 'Yearly']);
});
