import { wipeDEK } from '../../core/dataKey/holder';
import type { Credential, Document, EmergencyCard, Message, Note, Record as VaultRecord } from '../../core/repositories/types';
import { useFakeHost } from '../../test/fakeHost';
import { credentialItem, documentItem, emergencyItem, messageItem, noteItem, recordItem } from '../items/model';
import { CLIPBOARD_CLEAR_MS, copySecretDesktop } from './copySecret';
import { printableItem } from './printable';
import { PRINT_ROOT_LIFETIME_MS, printItem } from './printItem';

jest.mock('../../core/host/ipc', () => jest.requireActual('../../test/fakeHost').fakeIpc);

const host = useFakeHost();
const AT = '2026-03-04T10:00:00.000Z';
const base = { vaultId: 'v', createdAt: AT, updatedAt: AT };

const credential = (fields: Partial<Credential> = {}) =>
  credentialItem({ ...base, id: 'c1', label: 'Bank', category: 'finance', ...fields });
const note = (fields: Partial<Note> = {}) => noteItem({ ...base, id: 'n1', title: 'Safe', body: 'Turn twice.', ...fields });
const document = (fields: Partial<Document> = {}) =>
  documentItem({ ...base, id: 'd1', label: 'Passport', category: '', fileName: 'passport.png', fileType: 'image/png', fileSize: 1536, ...fields });
const message = (fields: Partial<Message> = {}) =>
  messageItem({
    ...base, id: 'm1', label: 'Hello', recipient: 'Sam', category: 'family', mediaType: 'video',
    fileName: 'hello.mp4', fileType: 'video/mp4', fileSize: 9000, duration: 42, ...fields,
  });
const card = (fields: Partial<EmergencyCard> = {}) => emergencyItem({ ...base, id: 'e1', fullName: 'Ann', ...fields });
const record = (kind: VaultRecord['kind'], data: Record<string, unknown>) =>
  recordItem({ ...base, id: `r-${kind}`, kind, label: `My ${kind}`, data });

describe('copySecretDesktop', () => {
  const commands = () => host.calls.map((c) => c.cmd);
  const clears = () => commands().filter((cmd) => cmd === 'clipboard_clear_if_ours').length;

  beforeEach(() => {
    jest.useFakeTimers();
    host.handle('clipboard_write_secret', () => null);
    host.handle('clipboard_clear_if_ours', () => true);
  });
  afterEach(() => {
    jest.useRealTimers();
  });

  it('asks the host to clear once, 30 seconds after the last of two copies', async () => {
    expect(await copySecretDesktop('hunter2')).toBe(true);
    expect(host.calls.at(-1)).toEqual({ cmd: 'clipboard_write_secret', args: { text: 'hunter2' } });
    jest.advanceTimersByTime(20_000);
    expect(await copySecretDesktop('ann')).toBe(true);
    jest.advanceTimersByTime(CLIPBOARD_CLEAR_MS - 1);
    expect(clears()).toBe(0);
    jest.advanceTimersByTime(1);
    expect(clears()).toBe(1);
    jest.advanceTimersByTime(60_000);
    expect(clears()).toBe(1);
  });

  it('clears at a lock and not again when the 30 seconds would have ended', async () => {
    await copySecretDesktop('hunter2');
    jest.advanceTimersByTime(10_000);
    wipeDEK();
    expect(clears()).toBe(1);
    jest.advanceTimersByTime(CLIPBOARD_CLEAR_MS);
    expect(clears()).toBe(1);
  });

  it('gives false for a refused copy and leaves the pending clear as it was', async () => {
    await copySecretDesktop('hunter2');
    jest.advanceTimersByTime(10_000);
    host.failNext('clipboard_write_secret', 'The clipboard is not available');
    expect(await copySecretDesktop('other')).toBe(false);
    jest.advanceTimersByTime(20_000);
    expect(clears()).toBe(1);
  });

  it('ignores a failing clear', async () => {
    host.handle('clipboard_clear_if_ours', () => {
      throw new Error('gone');
    });
    await copySecretDesktop('hunter2');
    jest.advanceTimersByTime(CLIPBOARD_CLEAR_MS);
    await Promise.resolve();
    expect(clears()).toBe(1);
  });
});

describe('printableItem', () => {
  it.each([
    [
      'a password with every field',
      credential({
        username: 'ann', password: 'hunter2', url: 'bank.example', recoveryEmail: 'a@b.c', recoveryPhone: '123',
        securityQuestions: JSON.stringify([{ question: 'Pet?', answer: 'Rex' }, { question: '', answer: 'blue' }, { question: 'Car?', answer: '' }]),
        backupCodes: '1111\n2222', notes: 'Branch 12',
      }),
      [
        ['Category', 'finance'], ['Username', 'ann'], ['Password', 'hunter2'], ['Website', 'bank.example'], ['Recovery email', 'a@b.c'],
        ['Recovery phone', '123'], ['Pet?', 'Rex'], ['Security question', 'blue'], ['Backup codes', '1111\n2222'], ['Notes', 'Branch 12'],
      ],
    ],
    ['a note with a blank category', note({ category: '  ' }), [['Note', 'Turn twice.']]],
    ['a document of 1,536 bytes', document(), [['File', 'passport.png (1.5 KB)']]],
    [
      'a video message',
      message({ openOn: '2040-01-01', notes: 'Later' }),
      [['For', 'Sam'], ['Kind', 'Video message'], ['Please wait until', '2040-01-01'], ['Notes', 'Later']],
    ],
    ['an audio message without a recipient', message({ recipient: null, mediaType: 'audio' }), [['Kind', 'Audio message']]],
    [
      'an emergency card',
      card({
        bloodType: 'Unknown', allergies: 'Penicillin',
        emergencyContacts: [{ name: 'Sam', phone: '+49 30', relationship: 'son' }, { name: '', phone: '', relationship: 'aunt' }, { name: 'Eve', phone: '', relationship: '' }],
        insurancePolicies: [{ provider: 'Acme', policyNumber: 'P-1' }],
        primaryCarePhysician: { name: '', clinic: 'Town clinic', phone: '' },
        additionalNotes: 'None',
      }),
      [
        ['Allergies', 'Penicillin'], ['Emergency contact (son)', 'Sam, +49 30'], ['Emergency contact', 'Eve'], ['Insurance', 'Acme, P-1'],
        ['Doctor', 'Town clinic'], ['Notes', 'None'],
      ],
    ],
    ['a recovery phrase', record('seed_phrase', { words: 'abandon ability able' }), []],
    [
      'a subscription, without its linked password, with its number as text',
      record('subscription', { name: 'Films', amount: 0, frequency: 'Monthly', credentialId: 'c1' }),
      [['Service', 'Films'], ['Amount', '0'], ['How often', 'Monthly']],
    ],
    [
      'where things are, masked code included',
      record('asset_location', { name: 'Safe', combination: '4711', ownership: { not: 'text' } }),
      [['What it is', 'Safe'], ['Combination or code', '4711']],
    ],
  ])('%s', (_name, item, rows) => {
    expect(printableItem(item).rows.map((row) => [row.label, row.value])).toEqual(rows);
  });

  it('names the kind of item by its section', () => {
    expect(printableItem(record('seed_phrase', {}))).toEqual({ title: 'My seed_phrase', kind: 'Crypto recovery phrases', rows: [] });
    expect(printableItem(card()).kind).toBe('Emergency card');
  });
});

describe('printItem', () => {
  const roots = () => [...window.document.querySelectorAll('.bd-print-root')];
  const printSheets = () => [...window.document.head.querySelectorAll('style')].filter((s) => s.textContent?.includes('@media print'));

  beforeEach(() => {
    host.handle('print_page', () => null);
  });
  afterEach(() => {
    jest.useRealTimers();
    wipeDEK();
  });

  it('leaves one print root, holding the second of two prints, with its texts as plain text', async () => {
    await printItem(note({ title: '<b>first</b>' }));
    await printItem(document({ label: '<img src=x onerror=alert(1)>' }));
    expect(roots()).toHaveLength(1);
    const root = roots()[0] as HTMLElement;
    expect(root.getAttribute('aria-hidden')).toBe('true');
    expect(root.querySelector('h1')?.textContent).toBe('<img src=x onerror=alert(1)>');
    expect(root.querySelector('img')).toBeNull();
    expect(root.querySelector('.kind')?.textContent).toBe('Documents');
    expect([...root.querySelectorAll('dt')].map((n) => n.textContent)).toEqual(['File']);
    expect(root.querySelector('footer')?.textContent).toMatch(
      /^Printed from Bryndlemar on .+\. Keep this paper somewhere safe, and shred it when you no longer need it\.$/,
    );
    expect(root.parentElement).toBe(window.document.body);
    expect(printSheets()).toHaveLength(1);
    expect(host.calls.filter((c) => c.cmd === 'print_page')).toHaveLength(2);
  });

  it.each([
    ['afterprint', () => window.dispatchEvent(new Event('afterprint'))],
    ['a lock', () => wipeDEK()],
    ['two minutes', () => jest.advanceTimersByTime(PRINT_ROOT_LIFETIME_MS)],
  ])('removes the print root and its style sheet after %s', async (_name, end) => {
    jest.useFakeTimers();
    await printItem(note());
    expect(roots()).toHaveLength(1);
    expect(printSheets()).toHaveLength(1);
    end();
    expect(roots()).toHaveLength(0);
    expect(printSheets()).toHaveLength(0);
  });

  it("falls back to the web view's own print when the host cannot print", async () => {
    const print = jest.spyOn(window, 'print').mockImplementation(() => {});
    host.failNext('print_page', 'The window to print is gone');
    await printItem(note());
    expect(print).toHaveBeenCalledTimes(1);
    expect(roots()).toHaveLength(1);
    print.mockRestore();
  });
});
