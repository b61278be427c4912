// The fields of each kind of item, in the order the pane shows them.
import { Text } from 'react-native';

import type { Credential, Document, EmergencyCard, Message, Note, Record as VaultRecord } from '../../core/repositories/types';
import { formatFileSize } from '../items/fileSize';
import type { DesktopItem } from '../items/model';
import { RECORD_KIND_CONFIG } from '../items/recordKinds';
import { parseSecurityQuestions } from '../items/securityQuestions';
import { desktopType, useDesktopPalette } from '../theme/desktop';
import { FieldBox, FieldRow } from './FieldRow';
import { FileCard } from './FileCard';
import { durationText, joinParts } from './format';
import { WebsiteField } from './WebsiteField';

export interface SectionActions {
  onCopy: (value: string) => void;
  onOpenWebsite: (url: string) => void;
  onOpenFile?: (item: DesktopItem) => void;
}

function PasswordFields({ credential, actions }: { credential: Credential; actions: SectionActions }) {
  const { onCopy } = actions;
  return (
    <>
      <FieldRow label="Username" value={credential.username} onCopy={onCopy} />
      <FieldRow label="Password" value={credential.password} secret onCopy={onCopy} />
      {credential.url ? <WebsiteField url={credential.url} onCopy={onCopy} onOpenWebsite={actions.onOpenWebsite} /> : null}
      <FieldRow label="Recovery email" value={credential.recoveryEmail} onCopy={onCopy} />
      <FieldRow label="Recovery phone" value={credential.recoveryPhone} onCopy={onCopy} />
      {parseSecurityQuestions(credential.securityQuestions).map((pair, index) => (
        <FieldRow key={index} label={pair.question || 'Security question'} value={pair.answer} secret onCopy={onCopy} />
      ))}
      <FieldRow label="Backup codes" value={credential.backupCodes} secret onCopy={onCopy} />
      <FieldRow label="Notes" value={credential.notes} />
    </>
  );
}

function NoteFields({ note, onCopy }: { note: Note; onCopy: (value: string) => void }) {
  return <FieldRow label="Note" value={note.body} onCopy={onCopy} />;
}

function DocumentFields({ item, document, actions }: { item: DesktopItem; document: Document; actions: SectionActions }) {
  const pdf = document.fileType === 'application/pdf';
  const open = actions.onOpenFile;
  return (
    <>
      <FileCard
        icon={pdf ? 'document-text' : 'image'}
        name={document.fileName}
        meta={formatFileSize(document.fileSize)}
        label="Open"
        onOpen={open ? () => open(item) : undefined}
      />
      <FieldRow label="Expires" value={document.expiresOn} />
      <FieldRow label="Notes" value={document.notes} />
    </>
  );
}

function MessageFields({ item, message, actions }: { item: DesktopItem; message: Message; actions: SectionActions }) {
  const video = message.mediaType === 'video';
  const open = actions.onOpenFile;
  const duration = message.duration ? durationText(message.duration) : '';
  return (
    <>
      <FileCard
        icon={video ? 'videocam' : 'mic'}
        name={message.recipient ? `For ${message.recipient}` : message.fileName}
        meta={joinParts([video ? 'Video' : 'Audio', duration, formatFileSize(message.fileSize)])}
        label="Play"
        onOpen={open ? () => open(item) : undefined}
      />
      <FieldRow label="Please wait until" value={message.openOn} />
      <FieldRow label="Notes" value={message.notes} />
    </>
  );
}

function EmergencyFields({ card, onCopy }: { card: EmergencyCard; onCopy: (value: string) => void }) {
  const doctor = card.primaryCarePhysician;
  return (
    <>
      <FieldRow label="Date of birth" value={card.dateOfBirth} />
      <FieldRow label="Blood type" value={card.bloodType === 'Unknown' ? '' : card.bloodType} />
      <FieldRow label="Allergies" value={card.allergies} />
      <FieldRow label="Medications" value={card.medications} />
      <FieldRow label="Medical conditions" value={card.medicalConditions} />
      {(card.emergencyContacts ?? [])
        .filter((contact) => contact.name || contact.phone)
        .map((contact, index) => (
          <FieldRow
            key={`contact-${index}`}
            label={joinParts(['Emergency contact', contact.relationship])}
            value={joinParts([contact.name, contact.phone])}
            onCopy={contact.phone ? onCopy : undefined}
            copyValue={contact.phone}
          />
        ))}
      {(card.insurancePolicies ?? [])
        .filter((policy) => policy.provider || policy.policyNumber)
        .map((policy, index) => (
          <FieldRow
            key={`policy-${index}`}
            label="Insurance"
            value={joinParts([policy.provider, policy.policyNumber])}
            onCopy={policy.policyNumber ? onCopy : undefined}
            copyValue={policy.policyNumber}
          />
        ))}
      {doctor?.name ? (
        <FieldRow
          label="Doctor"
          value={joinParts([doctor.name, doctor.clinic, doctor.phone])}
          onCopy={doctor.phone ? onCopy : undefined}
          copyValue={doctor.phone}
        />
      ) : null}
      <FieldRow label="Notes" value={card.additionalNotes} />
    </>
  );
}

function RecordFields({ record, onCopy }: { record: VaultRecord; onCopy: (value: string) => void }) {
  const palette = useDesktopPalette();
  if (record.kind === 'seed_phrase') {
    return (
      <FieldBox>
        <Text style={[desktopType.value, { color: palette.text }]}>Recovery phrases open only on your phone, one word at a time.</Text>
      </FieldBox>
    );
  }
  return (
    <>
      {RECORD_KIND_CONFIG[record.kind].fields.map((field) => {
        const raw = record.data[field.key];
        if (field.type === 'credential' || (typeof raw !== 'string' && typeof raw !== 'number')) return null;
        return (
          <FieldRow
            key={field.key}
            label={field.label}
            value={String(raw)}
            secret={field.type === 'masked'}
            onCopy={field.type === 'multiline' ? undefined : onCopy}
          />
        );
      })}
    </>
  );
}

export function SectionFields({ item, actions }: { item: DesktopItem; actions: SectionActions }) {
  switch (item.section) {
    case 'passwords':
      return <PasswordFields credential={item.data} actions={actions} />;
    case 'emergency':
      return <EmergencyFields card={item.data} onCopy={actions.onCopy} />;
    case 'notes':
      return <NoteFields note={item.data} onCopy={actions.onCopy} />;
    case 'documents':
      return <DocumentFields item={item} document={item.data} actions={actions} />;
    case 'messages':
      return <MessageFields item={item} message={item.data} actions={actions} />;
    default:
      return <RecordFields record={item.data} onCopy={actions.onCopy} />;
  }
}
