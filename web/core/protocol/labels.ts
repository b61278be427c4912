// Fixed texts that this program and the phone mix into key derivations, MACs, handshakes and
// additional data. Both sides must use these exact bytes: changing one makes existing backups, sync
// folders and pairings unreadable. Kept free of imports so that the phone simulator can load it.

// Vault format

/** Sealed into every vault's verification token; unlock and folder opening compare it (25 chars, A-Z and _). */
export const VAULT_CHECK_TEXT = 'BRYNDLEMAR_VAULT_VERIFIED';

// Stream backup (version 4)

/** Joins the fields of the backup's info labels, check text and additional data (one character). */
export const BACKUP_SEPARATOR = '|';
/** HKDF info of the backup's encryption subkey: magic, version and use word (10 chars). */
export const BACKUP_INFO_ENCRYPTION = 'BDVT|4|enc';
/** HKDF info of the backup's check subkey: magic, version and use word (12 chars). */
export const BACKUP_INFO_CHECK = 'BDVT|4|check';
/** Prefix of the text the backup's check value MACs, followed by the backup id (13 chars). */
export const BACKUP_CHECK_PREFIX = 'BDVT|4|check|';
/** Kind word in the additional data of the sealed header. */
export const BACKUP_AAD_HEADER = 'header';
/** Kind word in the additional data of each sealed chunk. */
export const BACKUP_AAD_PIECE = 'piece';
/** Kind word in the additional data of the sealed end marker. */
export const BACKUP_AAD_END = 'end';

// Phone transfer

/** Noise prologue of a transfer, followed directly by the transfer code text (23 chars, ends in "|"). */
export const TRANSFER_PROLOGUE_LABEL = 'bryndlemar/transfer/v1|';
/** HKDF info of the six-digit matching number, the same for transfer and direct sync (26 chars). */
export const MATCHING_NUMBER_LABEL = 'bryndlemar/match-number/v1';

// Direct sync

/** Noise prologue of a direct sync, followed directly by the sync code text (26 chars, ends in "|"). */
export const DIRECT_SYNC_PROLOGUE_LABEL = 'bryndlemar/direct-sync/v1|';
/** Start of the text each side MACs to prove it holds the vault's data key (32 chars). */
export const DIRECT_SYNC_PROOF_LABEL = 'bryndlemar/direct-sync/v1|proof|';

// Sync folder and sync keys

/** HKDF salt from which every sync key is extracted from the data key (18 chars). */
export const SYNC_KEY_LABEL = 'bryndlemar/sync/v1';
/** HKDF info of the key that seals sync records and files (6 chars). */
export const SYNC_INFO_RECORD = 'record';
/** HKDF info of the key of item content hashes (4 chars). */
export const SYNC_INFO_HASH = 'hash';
/** HKDF info of the key of opaque payload file names (4 chars). */
export const SYNC_INFO_NAME = 'name';
/** HKDF info of the key of the key envelope's MAC (8 chars). */
export const SYNC_INFO_ENVELOPE = 'envelope';
/** HKDF info of the key of the direct-sync proof (4 chars). */
export const SYNC_INFO_LINK = 'link';
/** First field of the additional data of every sealed sync file and record (6 chars). */
export const SYNC_AAD_LABEL = 'bdsync';
/** Type word of a journal file in its additional data (7 letters). */
export const SYNC_AAD_JOURNAL = 'journal';
/** Type word of a snapshot file in its additional data (8 letters). */
export const SYNC_AAD_SNAPSHOT = 'snapshot';
/** Type word of the device information file in its additional data (6 letters). */
export const SYNC_AAD_DEVICE = 'device';
/** Word of a single sealed record in its additional data (6 letters). */
export const SYNC_AAD_RECORD = 'record';
/** Start of the text hashed into a conflict copy's id (28 chars, ends in ":"). */
export const CONFLICT_COPY_LABEL = 'bryndlemar/conflict-copy/v1:';
