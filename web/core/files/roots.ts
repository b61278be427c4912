/** Root of the page's in-memory file store: everything below it lives in page memory. */
export const MEMORY_ROOT = 'file:///web/';
export const documentDirectory = 'file:///web/document/';
export const cacheDirectory = 'file:///web/cache/';
/** Where stored vault files are named; on the desktop their contents live on the host. */
export const VAULT_FILES_DIRECTORY = `${documentDirectory}vault-files/`;

export const EncodingType = { UTF8: 'utf8', Base64: 'base64' } as const;
export type Encoding = (typeof EncodingType)[keyof typeof EncodingType];
