// The kinds of record beyond the five core sections: their titles, icons, fields and the subtitle
// of their list rows. The order is the order of their sections in the sidebar.
import type { IconName } from '../components/icons';
import type { RecordKind } from '../../core/repositories/enums';
import { annualCost, formatMoney, FREQUENCIES } from './money';

/** How a value is shown; on the desktop `choice` and `money` values show as the text stored. */
export type RecordFieldType = 'text' | 'multiline' | 'choice' | 'phone' | 'email' | 'money' | 'masked' | 'credential';

export interface RecordField {
  key: string;
  label: string;
  type: RecordFieldType;
  /** The values a `choice` field is stored with. */
  options?: readonly string[];
}

export interface RecordKindConfig {
  title: string;
  icon: IconName;
  fields: readonly RecordField[];
  /** The field whose text is the list row's subtitle. */
  subtitleField?: string;
  /** A computed subtitle, in place of subtitleField. */
  rowSubtitle?: (data: Record<string, unknown>) => string;
}

export const PROFESSIONAL_ROLES = ['Lawyer', 'Accountant', 'Financial advisor', 'Insurance broker', 'Executor', 'Doctor', 'Other'] as const;
export const ASSET_TYPES = ['Safe deposit box', 'Deed or title', 'Safe', 'Storage unit', 'Keys', 'Other'] as const;
export const OWNERSHIPS = ['On their own', 'Jointly', 'Not sure'] as const;

function subscriptionSubtitle(data: Record<string, unknown>): string {
  const yearly = annualCost(data.amount, data.frequency);
  if (yearly > 0) return `${formatMoney(yearly)} a year`;
  return typeof data.frequency === 'string' ? data.frequency : '';
}

export const RECORD_KIND_CONFIG: Record<RecordKind, RecordKindConfig> = {
  // A recovery phrase is never shown, printed or searched here, so its fields play no part.
  seed_phrase: { title: 'Crypto recovery phrases', icon: 'key-outline', fields: [] },
  professional_contact: {
    title: 'Professional contacts',
    icon: 'briefcase-outline',
    subtitleField: 'role',
    fields: [
      { key: 'name', label: 'Name', type: 'text' },
      { key: 'role', label: 'Role', type: 'choice', options: PROFESSIONAL_ROLES },
      { key: 'firm', label: 'Firm or practice', type: 'text' },
      { key: 'phone', label: 'Phone', type: 'phone' },
      { key: 'email', label: 'Email', type: 'email' },
      { key: 'holds', label: 'What they hold or handle', type: 'multiline' },
      { key: 'reference', label: 'Account or matter reference', type: 'text' },
    ],
  },
  subscription: {
    title: 'Subscriptions and bills',
    icon: 'repeat-outline',
    rowSubtitle: subscriptionSubtitle,
    fields: [
      { key: 'name', label: 'Service', type: 'text' },
      { key: 'amount', label: 'Amount', type: 'money' },
      { key: 'frequency', label: 'How often', type: 'choice', options: FREQUENCIES },
      { key: 'payment', label: "How it's paid", type: 'text' },
      { key: 'cancelAt', label: 'Where to cancel', type: 'text' },
      { key: 'credentialId', label: 'Saved password', type: 'credential' },
    ],
  },
  final_wishes: {
    title: 'Final wishes',
    icon: 'leaf-outline',
    fields: [
      { key: 'name', label: 'Name this', type: 'text' },
      { key: 'funeral', label: 'Funeral or burial', type: 'multiline' },
      { key: 'organDonation', label: 'Organ donation', type: 'multiline' },
      { key: 'obituary', label: 'For an obituary', type: 'multiline' },
      { key: 'notify', label: 'Who to tell', type: 'multiline' },
      { key: 'other', label: 'Anything else', type: 'multiline' },
    ],
  },
  pet_care: {
    title: 'Pet care',
    icon: 'paw-outline',
    subtitleField: 'animal',
    fields: [
      { key: 'name', label: "Pet's name", type: 'text' },
      { key: 'animal', label: 'Animal', type: 'text' },
      { key: 'carer', label: 'Who should take them', type: 'text' },
      { key: 'routine', label: 'Food, routine and medicine', type: 'multiline' },
      { key: 'vet', label: 'Vet', type: 'text' },
      { key: 'vetPhone', label: "Vet's phone", type: 'phone' },
    ],
  },
  asset_location: {
    title: 'Where things are',
    icon: 'key-outline',
    subtitleField: 'type',
    fields: [
      { key: 'name', label: 'What it is', type: 'text' },
      { key: 'type', label: 'Kind', type: 'choice', options: ASSET_TYPES },
      { key: 'where', label: 'Where it is', type: 'text' },
      { key: 'keyLocation', label: 'Where the key is', type: 'text' },
      { key: 'combination', label: 'Combination or code', type: 'masked' },
      { key: 'notes', label: 'Anything else they need', type: 'multiline' },
      { key: 'approxValue', label: 'Rough value (optional)', type: 'money' },
      { key: 'currency', label: 'Currency (optional)', type: 'text' },
      { key: 'ownership', label: 'Owned', type: 'choice', options: OWNERSHIPS },
      { key: 'nominee', label: 'Nominee or beneficiary (optional)', type: 'text' },
    ],
  },
};

/** The record kinds in the order of the sidebar. */
export function shippedRecordKinds(): RecordKind[] {
  return Object.keys(RECORD_KIND_CONFIG) as RecordKind[];
}
