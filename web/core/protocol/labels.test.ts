import * as labels from './labels';

// The phone reads and writes the same fields, so each label's length and form are part of the formats.
const FORMS: [string, number, RegExp][] = [
  ['VAULT_CHECK_TEXT', 25, /^[A-Z_]+$/],
  ['BACKUP_SEPARATOR', 1, /^[^A-Za-z0-9+/=]$/],
  ['BACKUP_INFO_ENCRYPTION', 10, /^BDVT\|4\|[a-z]+$/],
  ['BACKUP_INFO_CHECK', 12, /^BDVT\|4\|[a-z]+$/],
  ['BACKUP_CHECK_PREFIX', 13, /^BDVT\|4\|[a-z]+\|$/],
  ['BACKUP_AAD_HEADER', 6, /^[a-z]+$/],
  ['BACKUP_AAD_PIECE', 5, /^[a-z]+$/],
  ['BACKUP_AAD_END', 3, /^[a-z]+$/],
  ['TRANSFER_PROLOGUE_LABEL', 23, /^[\x21-\x7e]{22}\|$/],
  ['MATCHING_NUMBER_LABEL', 26, /^[\x21-\x7e]+$/],
  ['DIRECT_SYNC_PROLOGUE_LABEL', 26, /^[\x21-\x7e]{25}\|$/],
  ['DIRECT_SYNC_PROOF_LABEL', 32, /^[\x21-\x7e]{26}[a-z]{5}\|$/],
  ['SYNC_KEY_LABEL', 18, /^[\x21-\x7e]+$/],
  ['SYNC_INFO_RECORD', 6, /^[a-z]+$/],
  ['SYNC_INFO_HASH', 4, /^[a-z]+$/],
  ['SYNC_INFO_NAME', 4, /^[a-z]+$/],
  ['SYNC_INFO_ENVELOPE', 8, /^[a-z]+$/],
  ['SYNC_INFO_LINK', 4, /^[a-z]+$/],
  ['SYNC_AAD_LABEL', 6, /^[\x21-\x7e]+$/],
  ['SYNC_AAD_JOURNAL', 7, /^[a-z]+$/],
  ['SYNC_AAD_SNAPSHOT', 8, /^[a-z]+$/],
  ['SYNC_AAD_DEVICE', 6, /^[a-z]+$/],
  ['SYNC_AAD_RECORD', 6, /^[a-z]+$/],
  ['CONFLICT_COPY_LABEL', 28, /^[\x21-\x7e]+:$/],
];

describe('protocol labels', () => {
  it.each(FORMS)('%s has its fixed length and form', (name, length, form) => {
    const value = (labels as Record<string, string>)[name];
    expect(value).toHaveLength(length);
    expect(value).toMatch(form);
  });

  it('lists every label of the module, from which the host header is generated', () => {
    expect(Object.keys(labels).sort()).toEqual(FORMS.map(([name]) => name).sort());
  });

  it('builds the backup labels from one separator and the proof label on the prologue label', () => {
    const sep = labels.BACKUP_SEPARATOR;
    expect(labels.BACKUP_INFO_ENCRYPTION.split(sep)).toHaveLength(3);
    expect(labels.BACKUP_CHECK_PREFIX.startsWith(`BDVT${sep}4${sep}`)).toBe(true);
    expect(labels.DIRECT_SYNC_PROOF_LABEL.startsWith(labels.DIRECT_SYNC_PROLOGUE_LABEL)).toBe(true);
    expect(labels.DIRECT_SYNC_PROLOGUE_LABEL).not.toBe(labels.TRANSFER_PROLOGUE_LABEL);
  });

  it('stays free of imports so the phone simulator can load it alone', () => {
    const source = require('node:fs').readFileSync(require.resolve('./labels'), 'utf8') as string;
    expect(source).not.toMatch(/^\s*import\s/m);
  });
});
