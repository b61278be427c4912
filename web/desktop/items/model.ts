// The shape in which every desktop screen sees the open vault's items: sections, items with their
// title and subtitle, the text a search looks through, and the list order.
import type { IconName } from '../components/icons';
import type { RecordKind } from '../../core/repositories/enums';
import type { Credential, Document, EmergencyCard, Message, Note, Record as VaultRecord } from '../../core/repositories/types';
import { savedSiteDomain } from '../websites/savedSites';
import { RECORD_KIND_CONFIG, shippedRecordKinds } from './recordKinds';

export type CoreSectionId = 'passwords' | 'documents' | 'notes' | 'messages' | 'emergency';
export type SectionId = CoreSectionId | RecordKind;

export interface ItemSection {
  id: SectionId;
  title: string;
  icon: IconName;
  /** Set by the sidebar: how many items the section holds. */
  count?: number;
}

interface ItemBase {
  id: string;
  title: string;
  subtitle: string;
  updatedAt: string;
}

export type DesktopItem =
  | (ItemBase & { section: 'passwords'; data: Credential })
  | (ItemBase & { section: 'documents'; data: Document })
  | (ItemBase & { section: 'notes'; data: Note })
  | (ItemBase & { section: 'messages'; data: Message })
  | (ItemBase & { section: 'emergency'; data: EmergencyCard })
  | (ItemBase & { section: RecordKind; data: VaultRecord });

export const CORE_SECTIONS: readonly ItemSection[] = [
  { id: 'passwords', title: 'Passwords', icon: 'key-outline' },
  { id: 'documents', title: 'Documents', icon: 'document-text-outline' },
  { id: 'notes', title: 'Notes', icon: 'create-outline' },
  { id: 'messages', title: 'Messages', icon: 'videocam-outline' },
  { id: 'emergency', title: 'Emergency card', icon: 'medkit-outline' },
];

export function recordSections(): ItemSection[] {
  return shippedRecordKinds().map((kind) => ({ id: kind, title: RECORD_KIND_CONFIG[kind].title, icon: RECORD_KIND_CONFIG[kind].icon }));
}

export function sectionInfo(id: string): ItemSection | undefined {
  return CORE_SECTIONS.find((section) => section.id === id) ?? recordSections().find((section) => section.id === id);
}

const NOTE_SUBTITLE_MAX = 80;

const filled = (value: string | null | undefined): value is string => typeof value === 'string' && value !== '';

export function credentialItem(credential: Credential): DesktopItem {
  let subtitle = credential.username ?? '';
  if (!filled(subtitle)) subtitle = (credential.url ? savedSiteDomain(credential.url) : undefined) ?? credential.category ?? '';
  return { section: 'passwords', id: credential.id, title: credential.label, subtitle, updatedAt: credential.updatedAt, data: credential };
}

export function documentItem(document: Document): DesktopItem {
  return { section: 'documents', id: document.id, title: document.label, subtitle: document.fileName ?? '', updatedAt: document.updatedAt, data: document };
}

function noteSubtitle(body: string | undefined): string {
  const line = (body ?? '').split('\n').find((text) => text.trim() !== '');
  if (line === undefined) return '';
  // Counted in characters, so that an emoji is never cut in half.
  const characters = Array.from(line);
  return characters.length > NOTE_SUBTITLE_MAX ? characters.slice(0, NOTE_SUBTITLE_MAX - 1).join('') + '\u2026' : line;
}

export function noteItem(note: Note): DesktopItem {
  return { section: 'notes', id: note.id, title: note.title, subtitle: noteSubtitle(note.body), updatedAt: note.updatedAt, data: note };
}

export function messageItem(message: Message): DesktopItem {
  const subtitle = filled(message.recipient) ? `For ${message.recipient}` : message.mediaType === 'video' ? 'Video' : 'Audio';
  return { section: 'messages', id: message.id, title: message.label, subtitle, updatedAt: message.updatedAt, data: message };
}

export function emergencyItem(card: EmergencyCard): DesktopItem {
  const title = filled(card.fullName) ? card.fullName : 'Emergency card';
  const subtitle = filled(card.bloodType) && card.bloodType !== 'Unknown' ? `Blood type ${card.bloodType}` : '';
  return { section: 'emergency', id: card.id, title, subtitle, updatedAt: card.updatedAt, data: card };
}

function recordSubtitle(record: VaultRecord): string {
  const kind = RECORD_KIND_CONFIG[record.kind];
  if (kind.rowSubtitle) return kind.rowSubtitle(record.data);
  const value = kind.subtitleField === undefined ? undefined : record.data[kind.subtitleField];
  return typeof value === 'string' ? value : '';
}

export function recordItem(record: VaultRecord): DesktopItem {
  return { section: record.kind, id: record.id, title: record.label, subtitle: recordSubtitle(record), updatedAt: record.updatedAt, data: record };
}

const text = (value: unknown): string => (typeof value === 'string' ? value : '');

// Only what may be shown in a list: no password, security answer, backup code, masked field or
// recovery phrase ever enters it.
function searchedFields(item: DesktopItem): string[] {
  switch (item.section) {
    case 'passwords':
      return [item.data.username, item.data.url, item.data.category, item.data.notes].map(text);
    case 'documents':
      return [item.data.fileName, item.data.category, item.data.notes].map(text);
    case 'notes':
      return [item.data.body, item.data.category].map(text);
    case 'messages':
      return [item.data.recipient, item.data.category, item.data.notes].map(text);
    case 'emergency':
      return ['emergency card medical', ...[item.data.allergies, item.data.medications, item.data.medicalConditions].map(text)];
    case 'seed_phrase':
      return [];
    default: {
      const { data } = item;
      return RECORD_KIND_CONFIG[item.section].fields
        .filter((field) => field.type !== 'masked')
        .map((field) => data.data[field.key])
        .filter((value): value is string => typeof value === 'string');
    }
  }
}

export function searchText(item: DesktopItem): string {
  return [item.title, item.subtitle, ...searchedFields(item)].join('\n');
}

/** Every word of the query, in any case and order, appears somewhere in the item's search text. */
export function matchesQuery(item: DesktopItem, query: string): boolean {
  const pieces = query.toLowerCase().split(/\s+/).filter((piece) => piece !== '');
  if (pieces.length === 0) return true;
  const haystack = searchText(item).toLowerCase();
  return pieces.every((piece) => haystack.includes(piece));
}

/** By title, ignoring case and accents; equal titles keep their order. */
export function sortItems(items: readonly DesktopItem[]): DesktopItem[] {
  const collator = new Intl.Collator(undefined, { sensitivity: 'base' });
  return [...items].sort((a, b) => collator.compare(a.title, b.title));
}
