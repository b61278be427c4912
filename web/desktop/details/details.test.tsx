import { cleanup, fireEvent, render, screen, within } from '@testing-library/react';

import type { Credential, EmergencyCard, Message, Record as VaultRecord } from '../../core/repositories/types';
import { credentialItem, emergencyItem, messageItem, recordItem, type DesktopItem } from '../items/model';
import { ThemeProvider } from '../theme/ThemeProvider';
import { durationText } from './format';
import { ItemDetails } from './ItemDetails';

afterEach(cleanup);

const AT = '2026-03-04T10:00:00.000Z';
const base = { vaultId: 'v', createdAt: AT, updatedAt: AT };
const credential = (fields: Partial<Credential> = {}, id = 'c1') =>
  credentialItem({ ...base, id, label: 'Bank', category: 'finance', username: 'ann', ...fields });
const message = (fields: Partial<Message> = {}) =>
  messageItem({
    ...base, id: 'm1', label: 'Hello', recipient: null, category: '', mediaType: 'audio',
    fileName: 'hello.m4a', fileType: 'audio/mp4', fileSize: 2048, duration: null, ...fields,
  });
const card = (fields: Partial<EmergencyCard> = {}) => emergencyItem({ ...base, id: 'e1', fullName: 'Ann', ...fields });
const record = (kind: VaultRecord['kind'], data: Record<string, unknown>) => recordItem({ ...base, id: `r-${kind}`, kind, label: 'Rec', data });

function show(item: DesktopItem | null, handlers: { onOpenFile?: (item: DesktopItem) => void } = {}) {
  const actions = { onCopy: jest.fn(), onOpenWebsite: jest.fn(), onPrint: jest.fn(), ...handlers };
  const view = render(
    <ThemeProvider>
      <ItemDetails item={item} {...actions} />
    </ThemeProvider>,
  );
  const rerender = (next: DesktopItem | null) =>
    view.rerender(
      <ThemeProvider>
        <ItemDetails item={next} {...actions} />
      </ThemeProvider>,
    );
  return { ...actions, rerender };
}

// The box of a field row, found by its label as shown (in upper case).
const row = (label: string) => screen.getByText(label.toUpperCase()).parentElement as HTMLElement;
const readOnly = /To add or change something, use your phone\. The desktop copy is for viewing, copying and printing\./;

describe('ItemDetails', () => {
  it('shows only the empty state without an item', () => {
    show(null);
    expect(screen.getByText('Choose an item to see it here.')).toBeTruthy();
    expect(screen.queryByText(readOnly)).toBeNull();
  });

  it('heads a password with its section, category and date, and ends with the read-only line', () => {
    const { onPrint } = show(credential());
    expect(screen.getByRole('heading').textContent).toBe('Bank');
    expect(screen.getByText(/^Passwords · finance · Updated .*2026$/)).toBeTruthy();
    expect(screen.getByText(readOnly)).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Print' }));
    expect(onPrint).toHaveBeenCalledTimes(1);
  });

  it('hides a password behind 8 to 16 bullets, reveals it on request, and hides it again for another item', () => {
    const { onCopy, rerender } = show(credential({ password: 'abc' }));
    expect(within(row('Password')).getByLabelText('Password, hidden').textContent).toBe('\u2022'.repeat(8));
    rerender(credential({ password: 'x'.repeat(40) }, 'c2'));
    expect(screen.getByLabelText('Password, hidden').textContent).toBe('\u2022'.repeat(16));

    rerender(credential({ password: 'abc' }));
    fireEvent.click(within(row('Password')).getByRole('button', { name: 'Show' }));
    const shown = within(row('Password')).getByText('abc');
    expect(getComputedStyle(shown).userSelect).toBe('none');
    expect(within(row('Password')).getByRole('button', { name: 'Hide' })).toBeTruthy();
    fireEvent.click(within(row('Password')).getByRole('button', { name: 'Copy' }));
    expect(onCopy).toHaveBeenCalledWith('abc');

    rerender(credential({ password: 'x'.repeat(40) }, 'c2'));
    rerender(credential({ password: 'abc' }));
    expect(screen.getByLabelText('Password, hidden')).toBeTruthy();
  });

  it('leaves out a password row whose password is empty', () => {
    show(credential({ password: '' }));
    expect(screen.queryByText('PASSWORD')).toBeNull();
    expect(screen.getByText('USERNAME')).toBeTruthy();
  });

  it('offers to open a web address and names its site, but not for a mailto address', () => {
    const { onOpenWebsite, rerender } = show(credential({ url: 'shop.example.co.uk/login' }));
    expect(screen.getByText('Saved site: example.co.uk')).toBeTruthy();
    expect(screen.getByText("Before pasting, check you're on example.co.uk. Use Open saved website to be sure.")).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Open saved website' }));
    expect(onOpenWebsite).toHaveBeenCalledWith('https://shop.example.co.uk/login');

    rerender(credential({ url: 'mailto:a@b.example' }, 'c2'));
    expect(within(row('Website')).getByText('mailto:a@b.example')).toBeTruthy();
    expect(within(row('Website')).getByRole('button', { name: 'Copy' })).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Open saved website' })).toBeNull();
    expect(screen.queryByText(/Saved site/)).toBeNull();
  });

  it.each([
    ['JSON with one empty answer', JSON.stringify([{ question: 'Pet?', answer: 'Rex' }, { question: 'Car?', answer: '' }]), ['PET?']],
    ['the older block form', 'Q: Pet?\nA: Rex\n\nQ: \nA: blue', ['PET?', 'SECURITY QUESTION']],
  ])('shows one hidden row per answered security question (%s)', (_name, stored, labels) => {
    show(credential({ securityQuestions: stored }));
    for (const label of labels) expect(within(row(label)).getByLabelText(`${label[0]}${label.slice(1).toLowerCase()}, hidden`)).toBeTruthy();
    expect(screen.queryByText('CAR?')).toBeNull();
  });

  it('shows a recovery phrase as one fixed line, without Print', () => {
    show(record('seed_phrase', { words: 'abandon ability able' }));
    expect(screen.getByText('Recovery phrases open only on your phone, one word at a time.')).toBeTruthy();
    expect(screen.queryByText(/abandon/)).toBeNull();
    expect(screen.queryByRole('button', { name: 'Print' })).toBeNull();
  });

  it('shows record values by the kind of field: numbers as text, masked ones hidden, no linked password', () => {
    const { onCopy } = show(record('asset_location', { name: 'Safe', combination: '4711', approxValue: 0, notes: 'Top\nshelf', credentialId: 'c1' }));
    expect(within(row('Rough value (optional)')).getByText('0')).toBeTruthy();
    expect(screen.getByLabelText('Combination or code, hidden')).toBeTruthy();
    expect(within(row('Anything else they need')).queryByRole('button', { name: 'Copy' })).toBeNull();
    fireEvent.click(within(row('What it is')).getByRole('button', { name: 'Copy' }));
    expect(onCopy).toHaveBeenCalledWith('Safe');
  });

  it('shows an emergency card, copying phone and policy numbers alone', () => {
    const { onCopy } = show(
      card({
        bloodType: 'Unknown',
        emergencyContacts: [{ name: 'Sam', phone: '+49 30', relationship: 'son' }, { name: '', phone: '', relationship: 'aunt' }],
        insurancePolicies: [{ provider: 'Acme', policyNumber: 'P-1' }],
        primaryCarePhysician: { name: '', clinic: 'Town clinic', phone: '' },
      }),
    );
    expect(screen.queryByText('BLOOD TYPE')).toBeNull();
    expect(screen.getAllByText(/^EMERGENCY CONTACT/).map((n) => n.textContent)).toEqual(['EMERGENCY CONTACT · SON']);
    expect(screen.queryByText('DOCTOR')).toBeNull();
    fireEvent.click(within(row('Emergency contact · son')).getByRole('button', { name: 'Copy' }));
    fireEvent.click(within(row('Insurance')).getByRole('button', { name: 'Copy' }));
    expect(onCopy.mock.calls).toEqual([['+49 30'], ['P-1']]);
  });

  it('shows a message file with its duration, its file name without a recipient, and Play', () => {
    const open = jest.fn();
    const item = message({ duration: 65, mediaType: 'video', fileName: 'hello.mp4' });
    const { rerender } = show(item, { onOpenFile: open });
    expect(screen.getByText('hello.mp4')).toBeTruthy();
    expect(screen.getByText('Video · 1:05 · 2.0 KB')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Play' }));
    expect(open).toHaveBeenCalledWith(item);
    rerender(message({ recipient: 'Sam' }));
    expect(screen.getByText('For Sam')).toBeTruthy();
    expect(screen.getByText('Audio · 2.0 KB')).toBeTruthy();
  });

  it('shows the file button disabled when the browser gives no way to open', () => {
    show(message());
    expect(screen.getByRole('button', { name: 'Play' }).getAttribute('aria-disabled')).toBe('true');
  });

  it.each([
    [65, '1:05'],
    [75, '1:15'],
    [605, '10:05'],
    [59.6, '1:00'],
  ])('writes %s seconds as %s', (seconds, text) => {
    expect(durationText(seconds)).toBe(text);
  });
});
