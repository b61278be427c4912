// The sync engine: the folder format and keys, revisions and merge planning, the sync store, the
// key envelope and the sync pass.
export * from './kinds';
export * from './revisions';
export * from './plan';
export * from './records';
export * from './syncKeys';
export * from './sealing';
export * from './folder';
export * from './store';
export * from './applyRemote';
export * from './envelope';
export * from './pass';
export * from './hostFolder';
