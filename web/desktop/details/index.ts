export * from './FieldRow';
export * from './FileCard';
export * from './format';
export * from './ItemDetails';
export * from './WebsiteField';
