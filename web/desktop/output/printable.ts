// The printed form of an item: its title, the kind of item and the rows of label and value.
import { formatFileSize } from '../items/fileSize';
import { sectionInfo, type DesktopItem } from '../items/model';
import { RECORD_KIND_CONFIG } from '../items/recordKinds';
import { parseSecurityQuestions } from '../items/securityQuestions';

export interface PrintRow {
  label: string;
  value: string;
}

export interface PrintableItem {
  title: string;
  kind: string;
  rows: PrintRow[];
}

function valueText(value: unknown): string {
  if (typeof value === 'number') return Number.isFinite(value) ? String(value) : '';
  return typeof value === 'string' ? value : '';
}

const joined = (parts: unknown[]) =>
  parts
    .map(valueText)
    .filter((part) => part.trim() !== '')
    .join(', ');

function rowsOf(item: DesktopItem): PrintRow[] {
  const rows: PrintRow[] = [];
  const add = (label: string, value: unknown) => {
    const text = valueText(value);
    if (text.trim() !== '') rows.push({ label, value: text });
  };

  switch (item.section) {
    case 'passwords': {
      const c = item.data;
      add('Category', c.category);
      add('Username', c.username);
      add('Password', c.password);
      add('Website', c.url);
      add('Recovery email', c.recoveryEmail);
      add('Recovery phone', c.recoveryPhone);
      for (const pair of parseSecurityQuestions(c.securityQuestions)) add(pair.question || 'Security question', pair.answer);
      add('Backup codes', c.backupCodes);
      add('Notes', c.notes);
      break;
    }
    case 'notes':
      add('Category', item.data.category);
      add('Note', item.data.body);
      break;
    case 'documents': {
      const d = item.data;
      add('Category', d.category);
      add('File', `${d.fileName ?? ''} (${formatFileSize(d.fileSize)})`);
      add('Expires', d.expiresOn);
      add('Notes', d.notes);
      break;
    }
    case 'messages': {
      const m = item.data;
      add('For', m.recipient);
      add('Kind', m.mediaType === 'video' ? 'Video message' : 'Audio message');
      add('Please wait until', m.openOn);
      add('Notes', m.notes);
      break;
    }
    case 'emergency': {
      const card = item.data;
      add('Date of birth', card.dateOfBirth);
      add('Blood type', card.bloodType === 'Unknown' ? '' : card.bloodType);
      add('Allergies', card.allergies);
      add('Medications', card.medications);
      add('Medical conditions', card.medicalConditions);
      for (const contact of card.emergencyContacts ?? []) {
        const relationship = valueText(contact.relationship).trim();
        add(relationship ? `Emergency contact (${relationship})` : 'Emergency contact', joined([contact.name, contact.phone]));
      }
      for (const policy of card.insurancePolicies ?? []) add('Insurance', joined([policy.provider, policy.policyNumber]));
      const doctor = card.primaryCarePhysician;
      if (doctor) add('Doctor', joined([doctor.name, doctor.clinic, doctor.phone]));
      add('Notes', card.additionalNotes);
      break;
    }
    case 'seed_phrase':
      // A recovery phrase never goes on paper from this computer.
      break;
    default: {
      const data = item.data.data;
      for (const field of RECORD_KIND_CONFIG[item.section].fields) {
        if (field.type !== 'credential') add(field.label, data[field.key]);
      }
    }
  }
  return rows;
}

export function printableItem(item: DesktopItem): PrintableItem {
  return { title: item.title, kind: sectionInfo(item.section)?.title ?? '', rows: rowsOf(item) };
}
