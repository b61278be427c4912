export * from './copySecret';
export * from './printable';
export * from './printItem';
