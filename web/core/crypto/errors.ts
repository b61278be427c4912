// The errors the core raises and the screens tell apart by class. Each carries its class name as
// `name` and a short `code`; BackupError's code says which way a backup failed.

export class DatabaseError extends Error {
  readonly code = 'database';
  constructor(message: string, options?: { cause?: unknown }) {
    super(message, options);
    this.name = 'DatabaseError';
  }
}

export class EncryptionError extends Error {
  readonly code = 'encryption';
  constructor(message: string) {
    super(message);
    this.name = 'EncryptionError';
  }
}

export class NotFoundError extends Error {
  readonly code = 'not-found';
  readonly entityId: string;
  constructor(message: string, entityId: string) {
    super(message);
    this.name = 'NotFoundError';
    this.entityId = entityId;
  }
}

export class FileSizeError extends Error {
  readonly code = 'file-size';
  constructor(message: string) {
    super(message);
    this.name = 'FileSizeError';
  }
}

export class VaultLockedError extends Error {
  readonly code = 'locked';
  constructor(message = 'Vault is locked. DEK is not available.') {
    super(message);
    this.name = 'VaultLockedError';
  }
}

export class CryptoError extends Error {
  readonly code = 'crypto';
  constructor(message: string, cause?: unknown) {
    super(message, cause === undefined ? undefined : { cause });
    this.name = 'CryptoError';
  }
}

export class InvalidPasswordError extends Error {
  readonly code = 'invalid-password';
  constructor(message = 'Incorrect password') {
    super(message);
    this.name = 'InvalidPasswordError';
  }
}

export class BiometricError extends Error {
  readonly code = 'biometric';
  readonly reason: string;
  constructor(message: string, reason: string) {
    super(message);
    this.name = 'BiometricError';
    this.reason = reason;
  }
}

export type BackupErrorCode =
  | 'invalid_format'
  | 'unsupported_version'
  | 'wrong_passphrase'
  | 'corrupt'
  | 'cancelled';

export class BackupError extends Error {
  readonly code: BackupErrorCode;
  constructor(message: string, code: BackupErrorCode, cause?: unknown) {
    super(message, cause === undefined ? undefined : { cause });
    this.name = 'BackupError';
    this.code = code;
  }
}

export class VaultFilePathError extends Error {
  readonly code = 'vault-file-path';
  constructor(message: string) {
    super(message);
    this.name = 'VaultFilePathError';
  }
}
