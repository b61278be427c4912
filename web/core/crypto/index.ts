export * from './errors';
export * from './encoding';
export * from './sha256';
export * from './primitives';
export * from './hkdf';
