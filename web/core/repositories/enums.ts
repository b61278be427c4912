// Fixed lists of the vault format. A membership test accepts only a text equal to a member.

export const RECORD_KINDS = ['seed_phrase', 'subscription', 'professional_contact', 'asset_location', 'final_wishes', 'pet_care'] as const;
export type RecordKind = (typeof RECORD_KINDS)[number];

export const PASSKEY_LOCATIONS = ['none', 'icloud_keychain', 'google_password_manager', 'other_manager', 'security_key'] as const;
export type PasskeyLocation = (typeof PASSKEY_LOCATIONS)[number];

export const AFTER_DEATH_WISHES = ['close', 'memorialise', 'transfer', 'leave'] as const;
export type AfterDeathWish = (typeof AFTER_DEATH_WISHES)[number];

export const ESTATE_OWNERSHIPS = ['sole', 'joint', 'unknown'] as const;
export type EstateOwnership = (typeof ESTATE_OWNERSHIPS)[number];

/** Longest backup-codes location the phone's editor accepts. */
export const BACKUP_CODES_LOCATION_MAX = 200;

function isMember<T extends string>(list: readonly T[], value: unknown): value is T {
  return typeof value === 'string' && (list as readonly string[]).includes(value);
}

export function isRecordKind(value: unknown): value is RecordKind {
  return isMember(RECORD_KINDS, value);
}

export function isPasskeyLocation(value: unknown): value is PasskeyLocation {
  return isMember(PASSKEY_LOCATIONS, value);
}

export function isAfterDeathWish(value: unknown): value is AfterDeathWish {
  return isMember(AFTER_DEATH_WISHES, value);
}

export function isEstateOwnership(value: unknown): value is EstateOwnership {
  return isMember(ESTATE_OWNERSHIPS, value);
}
