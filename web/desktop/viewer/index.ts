export * from './DocumentViewer';
export * from './loadPdfjs';
export * from './mediaTypes';
export * from './MediaPlayer';
export * from './vaultObjectUrls';
