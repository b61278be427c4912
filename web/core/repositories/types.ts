// The decoded items the repositories hand out. Fields the phone may leave out are optional.

import type { AfterDeathWish, PasskeyLocation, RecordKind } from './enums';

export interface Vault {
  id: string;
  name: string;
  createdAt: string;
  updatedAt: string;
  /** Base64 salt of the master-password derivation. */
  salt: string;
  /** The data key wrapped under the master-password key. */
  wrappedDek: string;
  /** The vault check text sealed under the data key. */
  verificationToken: string;
  biometricEnabled: boolean;
}

export interface Credential {
  id: string;
  vaultId: string;
  label: string;
  category: string;
  createdAt: string;
  updatedAt: string;
  username?: string;
  password?: string;
  url?: string;
  /** Questions and answers as one text, in the phone's format. */
  securityQuestions?: string;
  twoFactorInfo?: string;
  totpSecret?: string;
  totpAlgorithm?: string;
  totpDigits?: number;
  totpPeriod?: number;
  totpIssuer?: string;
  totpUnsupported?: boolean;
  backupCodes?: string;
  notes?: string;
  passkeyStoredIn?: PasskeyLocation;
  afterDeathWish?: AfterDeathWish;
  backupCodesLocation?: string;
  afterDeathWishNote?: string;
  recoveryPhone?: string;
  recoveryEmail?: string;
  estate?: Record<string, unknown>;
}

/** A document's fields; its file is read on demand with `readDocumentFile`. */
export interface Document {
  id: string;
  vaultId: string;
  label: string;
  category: string;
  fileName: string;
  fileType: string;
  fileSize: number;
  notes?: string;
  expiresOn?: string;
  createdAt: string;
  updatedAt: string;
}

export interface Note {
  id: string;
  vaultId: string;
  title: string;
  body: string;
  category?: string;
  createdAt: string;
  updatedAt: string;
}

/** A recorded message's fields; its media is read on demand with `readMessageFile`. */
export interface Message {
  id: string;
  vaultId: string;
  label: string;
  recipient: string | null;
  category: string;
  mediaType: 'audio' | 'video';
  fileName: string;
  fileType: string;
  fileSize: number;
  duration: number | null;
  notes?: string;
  openOn?: string;
  createdAt: string;
  updatedAt: string;
}

export interface EmergencyContact {
  name: string;
  phone: string;
  relationship: string;
}

export interface InsurancePolicy {
  provider: string;
  policyNumber: string;
}

export interface EmergencyCard {
  id: string;
  vaultId: string;
  fullName?: string;
  dateOfBirth?: string;
  /** "Unknown" stands for no blood type. */
  bloodType?: string;
  allergies?: string;
  medications?: string;
  medicalConditions?: string;
  emergencyContacts?: EmergencyContact[];
  insurancePolicies?: InsurancePolicy[];
  primaryCarePhysician?: { name: string; clinic: string; phone: string };
  additionalNotes?: string;
  [member: string]: unknown;
  createdAt: string;
  updatedAt: string;
}

export interface ItemRecord {
  id: string;
  vaultId: string;
  kind: RecordKind;
  label: string;
  category?: string;
  /** The kind's fields, keyed as the record kinds define them. */
  data: Record<string, unknown>;
  createdAt: string;
  updatedAt: string;
}
export type { ItemRecord as Record };

/** The items of a list that decrypted, in query order, and how many rows did not. */
export interface ListResult<T> {
  items: T[];
  undecryptableCount: number;
}
